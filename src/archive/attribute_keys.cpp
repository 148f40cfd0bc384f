// The keywords of the attribute records.
#include "archive/attribute_keys.h"

void xattr_keyword(std::string_view name, std::string& keyword) {
    keyword.assign(xattr_keyword_prefix);
    for (char c : name) {
        if (c == '%')
            keyword += "%25";
        else if (c == '=')
            keyword += "%3D";
        else
            keyword += c;
    }
}

bool xattr_name(std::string_view encoded, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        std::string_view rest = encoded.substr(i);
        if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '2' && rest[2] == '5') {
            name += '%';
            i += 2;
        } else if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '3' && (rest[2] == 'D' || rest[2] == 'd')) {
            name += '=';
            i += 2;
        } else {
            name += encoded[i];
        }
    }
    // The system takes a name up to its first NUL: one with a NUL inside would name another.
    return !name.empty() && name.find('\0') == std::string::npos;
}

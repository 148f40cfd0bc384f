// The keywords of extended-header records that carry an entry's attributes beside its
// data, spelt as GNU tar and bsdtar spell them: SCHILY.xattr.NAME for each extended
// attribute (its value any bytes), SCHILY.acl.access and SCHILY.acl.default for the ACLs
// in text form, RHT.security.selinux for an SELinux label.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view xattr_keyword_prefix = "SCHILY.xattr.";
inline constexpr std::string_view acl_access_keyword = "SCHILY.acl.access";
inline constexpr std::string_view acl_default_keyword = "SCHILY.acl.default";
inline constexpr std::string_view selinux_keyword = "RHT.security.selinux";
inline constexpr const char* selinux_attribute = "security.selinux";
inline constexpr const char* capability_attribute = "security.capability";

// The keyword of an attribute: a '%' or '=' of its name, which would end the keyword, is
// written %25 or %3D.
void xattr_keyword(std::string_view name, std::string& keyword);
// The attribute's name from what follows the prefix: %25 and %3D (either case) back to
// '%' and '='. False for an empty name, or one holding a NUL.
bool xattr_name(std::string_view encoded, std::string& name);

# Turns the plain manual source into a byte table that manual.cpp includes.
# The source holds the finished pages with LF line ends and real tabs; overstriking is
# written with the two-character escape "\b" for the backspace ("c\bc" bold, "_\bc"
# underline). Every line end becomes CR LF in the embedded text, which ends with a NUL.
file(READ "${IN}" text)
string(ASCII 8 backspace)
string(REPLACE "\r" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(REPLACE "\\b" "${backspace}" text "${text}")
file(WRITE "${OUT}.raw" "${text}")
file(READ "${OUT}.raw" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," hex "${hex}")
file(WRITE "${OUT}" "${hex}0x00\n")

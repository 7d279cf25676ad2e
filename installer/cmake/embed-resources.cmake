# Turns the compiled resources (.res) into a C++ source that defines them as
# the module's resource section: afx_module_resources and its size.
#   cmake -DIN=quillon.res -DOUT=quillon_res.cpp -P embed-resources.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"/* Generated from the compiled resource script; do not edit.  The program's
 * resources, where the framework finds them as in a resource section. */
extern \"C\" {
__attribute__((visibility(\"default\"))) extern const unsigned char afx_module_resources[];
__attribute__((visibility(\"default\"))) extern const unsigned long afx_module_resources_size;
const unsigned char afx_module_resources[] = {
    ${bytes}
};
const unsigned long afx_module_resources_size = ${size}UL;
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

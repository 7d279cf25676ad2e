# Turns a text file into a C++ source that defines it as a string:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -DNAME=<shown name> -P embed.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")scenario\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )scenario\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${NAME}; edit that file instead.\n"
  "namespace sim {\n"
  "extern const char* const ${SYMBOL};\n"
  "extern const char* const ${SYMBOL}Name;\n"
  "const char* const ${SYMBOL} = R\"scenario(${text})scenario\";\n"
  "const char* const ${SYMBOL}Name = \"${NAME}\";\n"
  "}  // namespace sim\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

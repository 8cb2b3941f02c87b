# cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -DNAMESPACE=ns -P embed_bytes.cmake
# Writes a C++ source that holds the bytes of IN as `const unsigned char NAME[]` and its size as
# `const std::size_t NAME_size`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}" "// Written by cmake/embed_bytes.cmake from ${IN}. Do not edit.\n#include <cstddef>\nnamespace ${NAMESPACE} {\nextern const unsigned char ${NAME}[] = {\n${body}\n};\nextern const std::size_t ${NAME}_size = ${bytes};\n}\n")

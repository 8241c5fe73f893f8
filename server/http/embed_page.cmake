# Writes page.html into a C++ source as one raw string: cmake -DIN=page.html -DOUT=x.cpp -P this
file(READ ${IN} page)
file(WRITE ${OUT} "// Made from page.html by embed_page.cmake.\n#include \"page.h\"\n\n"
     "namespace serve {\n\nconst char kPageTemplate[] = R\"KAVRILPAGE(${page})KAVRILPAGE\";\n\n}\n")

# cmake -DIN=<ptx> -DOUT=<ptx> -DVERSION=<major.minor> -P LowerPtxVersion.cmake
# Rewrites the ".version" directive of a PTX file. nvcc declares the ISA of
# its own release; the text is loaded by older drivers as long as it declares
# a version they know and uses nothing newer.
file(READ "${IN}" text)
string(REGEX MATCH "\n\\.version [0-9]+\\.[0-9]+\n" found "${text}")
if(NOT found)
  message(FATAL_ERROR "${IN}: no .version line")
endif()
string(REGEX REPLACE "\n\\.version [0-9]+\\.[0-9]+\n" "\n.version ${VERSION}\n" text "${text}")
file(WRITE "${OUT}" "${text}")

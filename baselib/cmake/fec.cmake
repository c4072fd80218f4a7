# kvfec: the Vandermonde erasure code with its GF(2^8) kernels, and the FEC
# group decoder and encoder of the UDP transport.
add_library(kvfec STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvGfKernels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvGfKernelsX86.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvVanderMonde.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvVanderDec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvVanderEnc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvFecDecProcess.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source/KvFecEncProcess.cpp
)
target_include_directories(kvfec PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(kvfec PUBLIC kvbase)
kv_warnings(kvfec)

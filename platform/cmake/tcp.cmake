# IPv4 TCP client sockets (connect with a time-out, send, close).
target_sources(kvplatform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../source/KvTcp.cpp)

# The UDP endpoint table (which local UDP ports are held), from /proc/net.
target_sources(kvplatform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../source/KvUdpTable.cpp)

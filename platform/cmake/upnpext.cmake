# The UPnP library extensions the renderer relies on (device UUID, address
# authorisation table). Plain C++ with no libupnp dependency of its own.
target_sources(kvplatform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../source/KvUpnpExt.cpp)

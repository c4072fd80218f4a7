# Message boxes (SDL's simple message box, standard error without a display).
if(NOT TARGET PkgConfig::SDL2)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2)
endif()
target_sources(kvplatform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../source/KvMessageBox.cpp)
target_link_libraries(kvplatform PRIVATE PkgConfig::SDL2)

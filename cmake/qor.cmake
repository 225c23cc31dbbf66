# Helpers shared by every layout folder.
#
# qor_folder_library(NAME DEPS...)
#   Builds the folder's static library qor_NAME from every *.cpp directly in
#   the folder (programs live in prog/), public include root = repository root.
#
# qor_folder_programs(LIBS...)
#   Every prog/*.cpp becomes one program named after the file.  A line
#     // qor-links: name1 name2
#   in the source lists the other names the program is installed under.

function(qor_folder_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qor_${name} STATIC ${srcs})
  target_include_directories(qor_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARGN)
    target_link_libraries(qor_${name} PUBLIC ${ARGN})
  endif()
endfunction()

set_property(GLOBAL PROPERTY QOR_PROGRAMS "")

function(qor_folder_programs)
  file(GLOB progs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/prog/*.cpp)
  foreach(src ${progs})
    get_filename_component(prog ${src} NAME_WE)
    add_executable(${prog} ${src})
    target_link_libraries(${prog} PRIVATE ${ARGN})
    # A run starts half a dozen programs one after another: the C++ runtime
    # linked in spares each of them loading and relocating it (a few
    # milliseconds of a short run).  Sanitizer builds keep the shared one.
    if(NOT QOR_SANITIZE)
      target_link_options(${prog} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
    install(TARGETS ${prog} RUNTIME DESTINATION .)
    set_property(GLOBAL APPEND PROPERTY QOR_PROGRAMS ${prog})
    file(STRINGS ${src} linkline REGEX "^// qor-links:")
    if(linkline)
      string(REGEX REPLACE "^// qor-links:[ ]*" "" names "${linkline}")
      separate_arguments(names)
      foreach(alias ${names})
        install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink ${prog} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${alias}\")")
      endforeach()
    endif()
  endforeach()
endfunction()

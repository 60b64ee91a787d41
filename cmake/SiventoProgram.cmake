# A program that hosts libsivento: it links the library, the framework
# libraries and glog, and carries the MI kit statically with the kit's
# functions exported from its dynamic symbol table, so that libsivento and the
# framework bind them at load time.
function(sivento_link_host target)
  target_link_libraries(${target} PRIVATE
    sivento talvokit_net talvokit_core talvokit_image talvokit_util
    glog::glog Threads::Threads talvo_headers
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,mi_host>")
  target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=MI_*")
endfunction()

function(sivento_program target)
  add_executable(${target} ${ARGN})
  sivento_link_host(${target})
endfunction()

# A platform library built from every .cpp of its folder.
function(talvo_library name type)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} ${type} ${srcs})
endfunction()

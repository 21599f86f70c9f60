# karvo_add_library(<name> SOURCES <files...> DEPS <libraries...>)
# One static library per subsystem folder. The host build compiles it with
# sanitizers and coverage hooks so that unit tests and fuzz targets link the
# same objects; the image build compiles it freestanding for AArch64.
set(KARVO_STRICT_WARNINGS
  -Wall -Wextra -Wshadow -Wconversion -Wcast-qual -Wundef -Wimplicit-fallthrough -Werror)

set(KARVO_SYSTEM_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# The tools read ELF and PE files through Debian's python3-pyelftools and
# python3-pefile, which only Debian's own interpreter sees (not one that
# happens to come first on PATH).
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter for the build's tools and tests")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import elftools, pefile"
  RESULT_VARIABLE karvo_python_modules_missing OUTPUT_QUIET ERROR_QUIET)
if(karvo_python_modules_missing)
  message(FATAL_ERROR "${Python3_EXECUTABLE} cannot import elftools and pefile: run tools/setup.sh "
    "(python3-pyelftools, python3-pefile)")
endif()

if(NOT KARVO_IMAGE)
  option(KARVO_SANITIZE "Host build with ASan, UBSan and fuzzing hooks" ON)
  if(KARVO_SANITIZE)
    set(KARVO_HOST_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_options(${KARVO_HOST_SANITIZERS})
    add_link_options(${KARVO_HOST_SANITIZERS})
  endif()
endif()

function(karvo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KARVO_STRICT_WARNINGS} ${KARVO_SYSTEM_FLAGS})
  if(NOT KARVO_IMAGE AND KARVO_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(KARVO_IMAGE)
    target_compile_options(${name} PRIVATE ${KARVO_IMAGE_FLAGS})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

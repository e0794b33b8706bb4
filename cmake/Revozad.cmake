# Helpers that give every package and test the same flags.

set(REVOZAD_WARNINGS -Wall -Wextra -Wpedantic)
if(REVOZAD_WERROR)
  list(APPEND REVOZAD_WARNINGS -Werror)
endif()

if(REVOZAD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# revozad_package(NAME <target> SOURCES ... [DEPS ...])
# A static library for one package; include paths are rooted at src/.
function(revozad_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_compile_options(${P_NAME} PRIVATE ${REVOZAD_WARNINGS})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
endfunction()

# revozad_test(NAME <target> SOURCES ... [DEPS ...])
# One GoogleTest program per package; each test case becomes a CTest test.
function(revozad_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${REVOZAD_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

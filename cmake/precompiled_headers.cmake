# Precompiled headers: Boost.Asio's headers are the bulk of what many of our files parse, and
# GoogleTest's of every test file. One header is compiled once per build for the libraries and
# the service, one more (the same and GoogleTest) for the tests, and every target reuses one of
# the two. g++ only: the clang builds (thread-safety analysis, fuzzing) carry flags of their own
# and compile as before. ACCRUAL_PCH=OFF compiles every file on its own headers alone, which is
# also how to check that a file includes all it uses. A target with the property ACCRUAL_NO_PCH
# set compiles without them.
option(ACCRUAL_PCH "Precompile the heavy third-party headers (g++ only)" ON)

set(accrual_pch_headers
    <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <memory> <mutex> <optional>
    <string> <string_view> <thread> <utility> <vector>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)

# Every target made so far in DIR and below, by kind.
function(accrual_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    accrual_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether TARGET compiles against GoogleTest: links it itself or through a library of ours that
# passes it on. Only those may take the tests' header, which is compiled with GoogleTest's
# definitions.
function(accrual_uses_gtest target property out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(libs ${target} ${property})
  if(NOT libs)
    return()
  endif()
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^GTest::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        accrual_uses_gtest(${lib} INTERFACE_LINK_LIBRARIES found)
        if(found)
          set(${out} TRUE PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endforeach()
endfunction()

function(accrual_use_precompiled_headers)
  if(NOT ACCRUAL_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/pch/empty.cpp "")
  add_library(accrual_pch STATIC ${PROJECT_BINARY_DIR}/pch/empty.cpp)
  target_link_libraries(accrual_pch PRIVATE Boost::headers)
  target_precompile_headers(accrual_pch PRIVATE ${accrual_pch_headers})
  set(test_pch)
  if(TARGET GTest::gtest)
    add_library(accrual_test_pch STATIC ${PROJECT_BINARY_DIR}/pch/empty.cpp)
    target_link_libraries(accrual_test_pch PRIVATE Boost::headers GTest::gtest)
    target_precompile_headers(accrual_test_pch PRIVATE ${accrual_pch_headers} <gtest/gtest.h>)
    set(test_pch accrual_test_pch)
  endif()

  accrual_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^accrual(_test)?_pch$")
      continue()
    endif()
    get_target_property(opted_out ${target} ACCRUAL_NO_PCH)
    if(opted_out)
      continue()
    endif()
    accrual_uses_gtest(${target} LINK_LIBRARIES gtest)
    if(test_pch AND gtest)
      target_precompile_headers(${target} REUSE_FROM ${test_pch})
    else()
      target_precompile_headers(${target} REUSE_FROM accrual_pch)
    endif()
  endforeach()
endfunction()

# Writes the gzipped man page from its template, with the OPTIONS taken from the usage listing
# that the built program prints for -h, so that the two never disagree.
# Run as: cmake -DPROGRAM=... -DTEMPLATE=... -DOUTPUT=....gz -DPROJECT_VERSION=... -P manpage.cmake
execute_process(
  COMMAND "${PROGRAM}" -h
  OUTPUT_VARIABLE out
  ERROR_VARIABLE usage
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -h exited with ${status}: ${out}${usage}")
endif()

# Roff takes a backslash as an escape and a dash as a hyphen; a dot or quote opening a line
# would be a request.
function(roff_escape text var)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The listing is "  -NAME TYPE" then its help on a line of its own after "    <TAB>".
string(REPLACE "\n" ";" lines "${usage}")
set(ACCRUAL_OPTIONS "")
set(flags 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  -([A-Za-z0-9_-]+)( ([a-z]+))?$")
    roff_escape("${CMAKE_MATCH_1}" name)
    string(APPEND ACCRUAL_OPTIONS ".TP\n.BI \\-${name} \" ${CMAKE_MATCH_3}\"\n")
    math(EXPR flags "${flags} + 1")
  elseif(line MATCHES "^    \t(.*)$")
    roff_escape("${CMAKE_MATCH_1}" help)
    string(APPEND ACCRUAL_OPTIONS "${help}\n")
  endif()
endforeach()
if(flags EQUAL 0)
  message(FATAL_ERROR "no flags found in the usage listing of ${PROGRAM}:\n${usage}")
endif()
string(REGEX REPLACE "\n$" "" ACCRUAL_OPTIONS "${ACCRUAL_OPTIONS}")

get_filename_component(page "${OUTPUT}" NAME_WLE)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
configure_file("${TEMPLATE}" "${dir}/${page}" @ONLY)
# -n leaves the name and time out, so that the same page compresses to the same bytes.
execute_process(
  COMMAND gzip -9nc "${dir}/${page}"
  OUTPUT_FILE "${OUTPUT}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of ${dir}/${page} failed: ${status}")
endif()

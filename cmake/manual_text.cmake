# Renders the manual page as plain text with CRLF line ends, for the Windows release:
# cmake -DGROFF=<groff> -DPAGE=<dirometer.1> -DTEXT=<dirometer.txt> -P manual_text.cmake
# No bold, underline or overstrike; UTF-8, as the page's umlauts need.
execute_process(COMMAND "${GROFF}" -Tutf8 -mandoc -P-cbou -rLL=78n "${PAGE}"
                OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff failed on ${PAGE}: ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TEXT}" "${text}")

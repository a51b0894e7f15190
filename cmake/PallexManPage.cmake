# Writes pallex-cli's manual page from its own --help, so the page cannot drift from the program:
#   cmake -DPROGRAM=<pallex-cli> -DVERSION=<x.y.z> -DOUTPUT=<file.1> -P PallexManPage.cmake
# The usage lines become the synopsis, "  --option  text" lines (with their indented continuations) the options,
# other indented lines paragraphs of their own.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()

# roff: a backslash is \e, a minus sign \-, and a line may not start with a control character.
function(roff text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
    string(REPLACE "<LB>" "[" text "${text}")
    string(REPLACE "<RB>" "]" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# CMake lists do not split inside square brackets: carry them through as placeholders.
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "[" "<LB>" help "${help}")
string(REPLACE "]" "<RB>" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(synopsis "")
set(options "")
set(section usage)
set(last "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        set(section options)
        continue()
    endif()
    if(section STREQUAL "usage")
        # The continuation lines keep their indentation under the first.
        string(REGEX REPLACE "^(usage: |       )" "" line "${line}")
        roff("${line}" line)
        string(APPEND synopsis "${line}\n")
    elseif(line MATCHES "^  (-[^ ]*( [^ ]+)?)  +(.*)$")
        roff("${CMAKE_MATCH_1}" name)
        roff("${CMAKE_MATCH_3}" text)
        string(APPEND options ".TP\n.B ${name}\n${text}\n")
        set(last option)
    elseif(line MATCHES "^    +(.*)$")
        roff("${CMAKE_MATCH_1}" text)
        string(APPEND options "${text}\n")
    elseif(last STREQUAL "paragraph" AND line MATCHES "^ +(.*)$")
        roff("${CMAKE_MATCH_1}" text)
        string(APPEND options "${text}\n")
    else()
        string(REGEX REPLACE "^ +" "" line "${line}")
        roff("${line}" text)
        string(APPEND options ".PP\n${text}\n")
        set(last paragraph)
    endif()
endforeach()

file(WRITE ${OUTPUT} ".TH PALLEX\\-CLI 1 \"\" \"Pallex ${VERSION}\" \"User Commands\"
.SH NAME
pallex\\-cli \\- capture packets from Wi\\-Fi, sensors, devices or files without a desktop
.SH SYNOPSIS
.nf
${synopsis}.fi
.SH DESCRIPTION
.B pallex\\-cli
runs the captures of the Pallex tray application without a desktop: from the Wi\\-Fi adapter in monitor mode
(one channel or a hop list), a remote sensor, several sensors, a capture device, or a saved capture file replayed
through the same pipeline. Limits, rotation and delivery follow the same preferences as Pallex, which
.B prefs
reads and changes. Progress is shown on a terminal and a summary is printed at the end.
.SH OPTIONS
${options}.SH EXIT STATUS
0 when the command did what was asked; non\\-zero, with the reason on standard error, when it failed.
.SH FILES
.TP
.I $XDG_CONFIG_HOME/quorvane/pallex.conf
the preferences shared with Pallex
.TP
.I $XDG_CACHE_HOME/pallex/captures
captures in progress, and those that could not be delivered
.SH SEE ALSO
.BR tshark (1),
.BR capinfos (1)
")

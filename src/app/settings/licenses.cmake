# The licence texts the about pages show, collected when the project is configured: Debian's
# common licences and the licence paragraphs of the PCRE2 and ripgrep copyright files. A text
# missing on the build machine is left out (its page then reports that it cannot be read).
set(TL_LICENSE_DIR ${CMAKE_CURRENT_BINARY_DIR}/licenses)
file(MAKE_DIRECTORY ${TL_LICENSE_DIR})
set(TL_LICENSE_FILES "")

function(tl_copy_license source name)
  if(EXISTS ${source})
    configure_file(${source} ${TL_LICENSE_DIR}/${name} COPYONLY)
    set(TL_LICENSE_FILES ${TL_LICENSE_FILES} ${TL_LICENSE_DIR}/${name} PARENT_SCOPE)
  else()
    message(WARNING "licence text not found: ${source}")
  endif()
endfunction()

# One "License: <header>" paragraph of a machine-readable copyright file as plain text, after
# `heading` and the file's first copyright line (that of the upstream files).
function(tl_extract_license copyright header heading name)
  if(NOT EXISTS ${copyright})
    message(WARNING "copyright file not found: ${copyright}")
    return()
  endif()
  file(READ ${copyright} content)
  string(REGEX MATCH "\nLicense: ${header}\n(( [^\n]*\n)+)" found "${content}")
  if(found STREQUAL "")
    message(WARNING "no \"${header}\" licence in ${copyright}")
    return()
  endif()
  set(body "\n${CMAKE_MATCH_1}")
  string(REGEX MATCH "\nCopyright: ([^\n]*)" owner "${content}")
  set(owner "${CMAKE_MATCH_1}")
  # Paragraph lines are indented by one blank; a lone " ." is an empty line.
  string(REGEX REPLACE "\n \\.\n" "\n\n" body "${body}")
  string(REGEX REPLACE "\n \\.\n" "\n\n" body "${body}")
  string(REGEX REPLACE "\n " "\n" body "${body}")
  file(WRITE ${TL_LICENSE_DIR}/${name} "${heading}\nCopyright ${owner}\n${body}")
  set(TL_LICENSE_FILES ${TL_LICENSE_FILES} ${TL_LICENSE_DIR}/${name} PARENT_SCOPE)
endfunction()

tl_extract_license(/usr/share/doc/libpcre2-8-0/copyright "BSD-3-clause-Cambridge with BINARY LIBRARY-LIKE PACKAGES exception" "PCRE2" BSD-3-Clause-PCRE2.txt)
tl_copy_license(/usr/share/common-licenses/GPL-2 GPL-2.0.txt)
tl_copy_license(/usr/share/common-licenses/GPL-3 GPL-3.0.txt)
tl_copy_license(/usr/share/common-licenses/LGPL-3 LGPL-3.0.txt)
tl_extract_license(/usr/share/doc/ripgrep/copyright "MIT" "ripgrep" MIT-ripgrep.txt)
tl_extract_license(/usr/share/doc/ripgrep/copyright "Unlicense" "ripgrep" UNLICENSE-ripgrep.txt)

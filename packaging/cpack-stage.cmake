# SPDX-License-Identifier: Apache-2.0
# Run at the end of the install into cpack's stage, for each generator
# (NORVA_PACKAGE): adds what a package carries beyond `make install`, puts
# the zsh completion where the distribution's zsh looks, and drops the ELF
# sections no package needs.
set(stage ${NORVA_STAGE})
set(source ${NORVA_SOURCE_DIR}/packaging)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}")
  endif()
endfunction()

# A plain copy: file(INSTALL) would put DESTDIR, which is the stage, in front.
function(add_file from to)
  get_filename_component(dir ${to} DIRECTORY)
  get_filename_component(name ${from} NAME)
  file(COPY ${from} DESTINATION ${dir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT "${dir}/${name}" STREQUAL "${to}")
    file(RENAME ${dir}/${name} ${to})
  endif()
endfunction()

# The compiler's version strings (.comment) and the bare .note section, as
# Debian's own packaging tools strip them.
run(${NORVA_OBJCOPY} --remove-section=.comment --remove-section=.note ${stage}/bin/norva)

if(NORVA_PACKAGE STREQUAL "DEB")
  set(doc ${stage}/share/doc/norva)
  add_file(${source}/copyright ${doc}/copyright)
  run(gzip -9nc ${source}/changelog OUTPUT_FILE ${NORVA_BINARY_DIR}/changelog.gz)
  add_file(${NORVA_BINARY_DIR}/changelog.gz ${doc}/changelog.gz)
  add_file(${source}/lintian-overrides ${stage}/share/lintian/overrides/norva)
elseif(NORVA_PACKAGE STREQUAL "RPM")
  # Fedora's zsh reads site-functions; it has no vendor-completions.
  set(zsh ${stage}/share/zsh)
  if(EXISTS ${zsh}/vendor-completions/_norva)
    file(MAKE_DIRECTORY ${zsh}/site-functions)
    file(RENAME ${zsh}/vendor-completions/_norva ${zsh}/site-functions/_norva)
    file(REMOVE_RECURSE ${zsh}/vendor-completions)
  endif()
  add_file(${NORVA_SOURCE_DIR}/LICENSE ${stage}/share/licenses/norva/LICENSE)
endif()

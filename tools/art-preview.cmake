# Exports every art source as NAME.BIN (raw 160-bytes-a-row cells) and NAME.png (via ansilove).
file(MAKE_DIRECTORY ${OUT})
file(GLOB sources ${ART_DIR}/*.art)
find_program(ANSILOVE ansilove)
foreach(src ${sources})
  get_filename_component(name ${src} NAME_WE)
  execute_process(COMMAND ${IMGC} --bin ${src} ${OUT}/${name}.BIN COMMAND_ERROR_IS_FATAL ANY)
  if(ANSILOVE)
    execute_process(COMMAND ${ANSILOVE} -q -c 80 ${OUT}/${name}.BIN -o ${OUT}/${name}.png
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
message(STATUS "previews in ${OUT}")

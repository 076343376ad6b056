# Compiles a text file into the core as a byte array, so a resource such as
# the status-line script ships inside the binary. The generated source
# defines `const char NAME[]` (NUL-terminated) and `const std::size_t NAME_size`
# in namespace NS; a header of the subsystem declares them.
function(brinvel_embed_text target input ns name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DNS=${ns} -DNAME=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    COMMENT "Embedding ${input}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# The GLSL programs are read at run time from "<executable dir>/shaders", so
# every executable that binds one needs a copy beside it.
#
# vistrel_copy_shaders(<target>)
#   Copies every file of shaders/ into the target's output directory before
#   the target is built, and again whenever a shader changes.
#
# vistrel_install_shaders()
#   Installs the shaders into the folder of the installed programs (see
#   VistrelInstall.cmake), once, however often it is called.
function(vistrel_shader_files out)
  cmake_path(SET dir NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../shaders")
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.vp ${dir}/*.fp)
  if(NOT files)
    message(FATAL_ERROR "no shaders found in ${dir}")
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(vistrel_copy_shaders target)
  vistrel_shader_files(shader_files)

  get_target_property(out_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT out_dir)
    get_target_property(out_dir ${target} BINARY_DIR)
  endif()
  get_property(is_multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(is_multi)
    # The configuration subfolder is only known at build time.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/shaders
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${shader_files}
              $<TARGET_FILE_DIR:${target}>/shaders
      VERBATIM)
  else()
    # One copy step per output folder, shared by the targets that live there.
    string(MD5 dir_key "${out_dir}")
    set(copy_target vistrel_shaders_${dir_key})
    if(NOT TARGET ${copy_target})
      set(outputs "")
      foreach(f IN LISTS shader_files)
        get_filename_component(leaf ${f} NAME)
        add_custom_command(OUTPUT ${out_dir}/shaders/${leaf}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/shaders
          COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${out_dir}/shaders/${leaf}
          DEPENDS ${f}
          VERBATIM)
        list(APPEND outputs ${out_dir}/shaders/${leaf})
      endforeach()
      add_custom_target(${copy_target} DEPENDS ${outputs})
    endif()
    add_dependencies(${target} ${copy_target})
  endif()
endfunction()

function(vistrel_install_shaders)
  get_property(installed GLOBAL PROPERTY VISTREL_SHADERS_INSTALLED)
  if(NOT installed)
    vistrel_shader_files(shader_files)
    install(FILES ${shader_files} DESTINATION ${VISTREL_INSTALL_PROGRAM_DIR}/shaders)
    set_property(GLOBAL PROPERTY VISTREL_SHADERS_INSTALLED TRUE)
  endif()
endfunction()

# The layers of the packages, lowest first. A library may depend on the
# libraries of its own layer and of the layers below it, never above:
# kuv_library refuses at configure time a DEPS entry of a higher layer, and
# the build fails when a library's source includes a header of a package
# it does not depend on (directly or through its dependencies).
#
#   foundation  what every package may use: errors, contexts, the executor,
#               logging, crypto, files and archives
#   domain      the records and rules of the product, without I/O: models,
#               tools' interfaces, SQL guards, configuration, sign-in tokens
#   io          the connections to other programs and services: WebSocket,
#               HTTP, SQL drivers, queues, vendors, inference machines
#   store       the store's interface and its SQL implementation
#   runtime     what runs turns and jobs: agent, run, worker, tools
#   core        the application's services
#   api         the HTTP API
#   cmd         the programs
#   testing     support of the tests (only tests and test kits use it)
#
# A package folder nested in another (store/sqldb) has the layer of the
# nearest folder above it that this table names, unless named itself. A
# new top-level package must be added here.
set(KUV_LAYER_ORDER foundation domain io store runtime core api cmd testing)

set(KUV_LAYER_foundation base crypto logging useragent privatefile state filestore ziparchive filetext licences texttmpl)
set(KUV_LAYER_domain model tool runbook workflow skillpkg sqlguard cmdpolicy config auth chat)
set(KUV_LAYER_io net curlhttp netguard oauthclient mcpclient provider inference nodeca queue events supervise datasource mail store/sqldb
    migrations schemasync localdb calendartool dbserver apitool sshtool workshop apprunner)
set(KUV_LAYER_store store oauth)
set(KUV_LAYER_runtime tools link agent run worker)
set(KUV_LAYER_core app)
set(KUV_LAYER_api api)
set(KUV_LAYER_cmd cmd)
set(KUV_LAYER_testing testing)

# The packages: every folder under orchestrator/ with a CMakeLists.txt.
file(GLOB_RECURSE _kuv_layer_lists CONFIGURE_DEPENDS LIST_DIRECTORIES false
  RELATIVE ${PROJECT_SOURCE_DIR}/orchestrator ${PROJECT_SOURCE_DIR}/orchestrator/*/CMakeLists.txt)
set(KUV_PACKAGES "")
foreach(_list IN LISTS _kuv_layer_lists)
  get_filename_component(_dir ${_list} DIRECTORY)
  list(APPEND KUV_PACKAGES ${_dir})
  string(REPLACE "/" "_" _name "kuv_${_dir}")
  set(_KUV_PACKAGE_OF_${_name} ${_dir})
endforeach()

# kuv_layer_of(<package> <out-index> <out-name>): the layer's index in
# KUV_LAYER_ORDER and its name, or a configure error for a package the
# table misses.
function(kuv_layer_of package out_index out_name)
  set(p ${package})
  while(TRUE)
    foreach(layer IN LISTS KUV_LAYER_ORDER)
      if(p IN_LIST KUV_LAYER_${layer})
        list(FIND KUV_LAYER_ORDER ${layer} i)
        set(${out_index} ${i} PARENT_SCOPE)
        set(${out_name} ${layer} PARENT_SCOPE)
        return()
      endif()
    endforeach()
    get_filename_component(p "${p}" DIRECTORY)
    if(p STREQUAL "")
      message(FATAL_ERROR "package ${package} has no layer: add it to cmake/layers.cmake")
    endif()
  endwhile()
endfunction()

# The package a kuv_ target belongs to (kuv_store_sqldb: store/sqldb;
# kuv_agent_testkit: agent), or empty for targets of no package.
function(kuv_package_of_target target out)
  if(DEFINED _KUV_PACKAGE_OF_${target})
    set(${out} ${_KUV_PACKAGE_OF_${target}} PARENT_SCOPE)
    return()
  endif()
  set(best "")
  set(best_length 0)
  foreach(p IN LISTS KUV_PACKAGES)
    string(REPLACE "/" "_" name "kuv_${p}")
    string(LENGTH "${name}" length)
    if(target MATCHES "^${name}_" AND length GREATER best_length)
      set(best ${p})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# kuv_layer_library(<target> <package> <deps>): called by kuv_library.
# Refuses a dependency on a library of a higher layer, and records the
# library for the include check.
function(kuv_layer_library target package deps)
  kuv_layer_of(${package} own own_name)
  foreach(dep IN LISTS deps)
    if(NOT dep MATCHES "^kuv_")
      continue()
    endif()
    kuv_package_of_target(${dep} dep_package)
    if(dep_package STREQUAL "")
      continue()
    endif()
    kuv_layer_of(${dep_package} theirs theirs_name)
    if(theirs GREATER own)
      message(FATAL_ERROR
        "${target} (layer ${own_name}) may not depend on ${dep} (layer ${theirs_name}): "
        "a library depends only on its own layer and the ones below it (cmake/layers.cmake)")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES KUV_PACKAGE ${package})
  set_property(GLOBAL APPEND PROPERTY KUV_LAYERED_LIBRARIES ${target})
endfunction()

# kuv_layer_test(<target>): called by kuv_test. A test program may use any
# layer, but only the packages it links.
function(kuv_layer_test target)
  set_property(GLOBAL APPEND PROPERTY KUV_CHECKED_TESTS ${target})
endfunction()

# The kuv_ targets `target` links, directly or through their public
# dependencies.
function(_kuv_linked_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND t STREQUAL target)
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links iface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l MATCHES "^kuv_" AND NOT l IN_LIST seen)
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Run once every folder is read: gives each layered library a step, run
# before its sources compile, that checks their includes against the
# packages it links.
function(kuv_check_includes)
  # The system's interpreter first: a version manager's shim found on PATH
  # takes longer to start than the check takes to run.
  find_program(KUV_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KUV_PYTHON3 NAMES python3 REQUIRED)
  get_property(libraries GLOBAL PROPERTY KUV_LAYERED_LIBRARIES)
  get_property(tests GLOBAL PROPERTY KUV_CHECKED_TESTS)
  foreach(target IN LISTS libraries tests)
    if(target IN_LIST tests)
      # A test program is checked as part of the package of its folder.
      get_target_property(dir ${target} SOURCE_DIR)
      file(RELATIVE_PATH package ${PROJECT_SOURCE_DIR}/orchestrator ${dir})
    else()
      get_target_property(package ${target} KUV_PACKAGE)
    endif()
    _kuv_linked_closure(${target} linked)
    set(allowed ${package})
    foreach(l IN LISTS linked)
      kuv_package_of_target(${l} p)
      if(NOT p STREQUAL "" AND NOT p IN_LIST allowed)
        list(APPEND allowed ${p})
      endif()
    endforeach()
    get_target_property(sources ${target} SOURCES)
    set(own "")
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE "${s}")
        set(s "${PROJECT_SOURCE_DIR}/orchestrator/${package}/${s}")
      endif()
      if(s MATCHES "^${PROJECT_SOURCE_DIR}/orchestrator/")
        list(APPEND own "${s}")
      endif()
    endforeach()
    # The package's headers are the library's, but for the tests' and
    # those of the folder's other libraries (a header beside each of their
    # sources: agent/testkit.h beside testkit.cpp).
    set(package_dir "${PROJECT_SOURCE_DIR}/orchestrator/${package}")
    file(GLOB headers "${package_dir}/*.h")
    list(FILTER headers EXCLUDE REGEX "test[^/]*\\.h$")
    get_property(neighbours DIRECTORY ${package_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(other IN LISTS neighbours)
      if(other STREQUAL target)
        continue()
      endif()
      get_target_property(other_sources ${other} SOURCES)
      foreach(s IN LISTS other_sources)
        get_filename_component(stem "${s}" NAME_WE)
        list(REMOVE_ITEM headers "${package_dir}/${stem}.h")
      endforeach()
    endforeach()
    list(APPEND own ${headers})
    list(JOIN allowed "\n" allowed_text)
    list(JOIN own "\n" own_text)
    list(JOIN KUV_PACKAGES "\n" packages_text)
    set(plan "${PROJECT_BINARY_DIR}/layers/${target}.txt")
    file(WRITE "${plan}.new" "${target}\n${package}\n--packages\n${packages_text}\n--allowed\n${allowed_text}\n--sources\n${own_text}\n")
    file(COPY_FILE "${plan}.new" "${plan}" ONLY_IF_DIFFERENT)
    file(REMOVE "${plan}.new")
    set(stamp "${PROJECT_BINARY_DIR}/layers/${target}.checked")
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${KUV_PYTHON3} ${KUV_LAYERS_DIR}/check_includes.py
              --root ${PROJECT_SOURCE_DIR}/orchestrator --plan ${plan} --stamp ${stamp}
      DEPENDS ${KUV_LAYERS_DIR}/check_includes.py ${plan} ${own}
      COMMENT "Checking the includes of ${target} against what it links"
      VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
  endforeach()
endfunction()

set(KUV_LAYERS_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kuv_check_includes)

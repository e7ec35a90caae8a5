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
set(KUV_LAYER_domain model store/errors tool runbook workflow skillpkg sqlguard cmdpolicy config auth chat)
set(KUV_LAYER_io net curlhttp netguard oauthclient mcpclient provider inference nodeca queue events supervise datasource mail store/sqldb
    migrations schemasync localdb calendartool dbserver apitool sshtool workshop apprunner)
set(KUV_LAYER_store store oauth)
set(KUV_LAYER_runtime tools link agent run worker)
set(KUV_LAYER_core app)
set(KUV_LAYER_api api)
set(KUV_LAYER_cmd cmd)
set(KUV_LAYER_testing testing)

# A layer may also be kept from one below it: the HTTP handlers ask the
# application's services (core) for what they need, and an api library
# lists no library of the store layer. The packages in
# KUV_LAYER_APART_KNOWN_<layer> still list one; once a package no longer
# does, configuring fails until it leaves the list, which only shrinks.
set(KUV_LAYER_APART_api store)
set(KUV_LAYER_APART_KNOWN_api)

# The desktop programs' packages, folders under desktop/, on the same rule,
# lowest first. They stand on the server's packages of the layers in
# KUV_DESKTOP_SERVER_LAYERS only, and on the packages of
# KUV_DESKTOP_SERVER_PACKAGES (and a test on the testing layer too):
# kuv_desktop_layer refuses another link, and their includes are checked as
# the server's are.
#
#   pairing     the pairing identity and the Noise handshake of phones
#   shared      the link to the server, the tools it serves, the shell's
#               services, the headless browser
#   services    the browser tool, the remote-access service
#   core        what kuv-personal does without a window system
#   programs    kuv-personal's window, kuv-link, kuv-remote-host
set(KUV_DESKTOP_LAYER_ORDER pairing shared services core programs)
set(KUV_DESKTOP_LAYER_pairing handshake)
set(KUV_DESKTOP_LAYER_shared shared/link shared/shell shared/tools shared/browser)
set(KUV_DESKTOP_LAYER_services shared/tools/browser shared/remote)
set(KUV_DESKTOP_LAYER_core personal/core)
set(KUV_DESKTOP_LAYER_programs personal/shell link remote)
set(KUV_DESKTOP_SERVER_LAYERS foundation)
# The connections the desktop keeps open (WebSocket, the GLib bridge).
set(KUV_DESKTOP_SERVER_PACKAGES net net/glib)
set(KUV_DESKTOP_PACKAGES "")
foreach(_layer IN LISTS KUV_DESKTOP_LAYER_ORDER)
  foreach(_p IN LISTS KUV_DESKTOP_LAYER_${_layer})
    list(APPEND KUV_DESKTOP_PACKAGES desktop/${_p})
  endforeach()
endforeach()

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
    if(theirs_name IN_LIST KUV_LAYER_APART_${own_name})
      if(NOT package IN_LIST KUV_LAYER_APART_KNOWN_${own_name})
        message(FATAL_ERROR
          "${target} (layer ${own_name}) may not depend on ${dep} (layer ${theirs_name}): "
          "the layer ${own_name} keeps apart from ${theirs_name} and asks the services between them (cmake/layers.cmake)")
      endif()
      set_property(GLOBAL APPEND PROPERTY KUV_LAYER_APART_USED ${package})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES KUV_PACKAGE ${package})
  set_property(GLOBAL APPEND PROPERTY KUV_LAYERED_LIBRARIES ${target})
  set_property(GLOBAL APPEND PROPERTY KUV_LAYERED_PACKAGES ${package})
endfunction()

# kuv_desktop_layer(<target> <package>...): a desktop library or program
# made of the named folders under desktop/ (shared/link ...). Its layer is
# the highest of its packages'. Once every folder is read, a link to a
# desktop library of a higher layer, or to a server library of a layer the
# desktop does not stand on, is refused.
function(kuv_desktop_layer target)
  set(own -1)
  set(packages "")
  foreach(p IN LISTS ARGN)
    set(found FALSE)
    foreach(layer IN LISTS KUV_DESKTOP_LAYER_ORDER)
      if(p IN_LIST KUV_DESKTOP_LAYER_${layer})
        list(FIND KUV_DESKTOP_LAYER_ORDER ${layer} i)
        if(i GREATER own)
          set(own ${i})
          set(own_name ${layer})
        endif()
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "desktop package ${p} of ${target} has no layer: add it to cmake/layers.cmake")
    endif()
    list(APPEND packages desktop/${p})
  endforeach()
  set_target_properties(${target} PROPERTIES KUV_DESKTOP_LAYER ${own_name} KUV_DESKTOP_PACKAGES "${packages}")
  set_property(GLOBAL APPEND PROPERTY KUV_DESKTOP_LIBRARIES ${target})
endfunction()

# Refuses the links of a desktop library or program that cross layers the
# wrong way (see kuv_desktop_layer).
function(_kuv_desktop_check_links target)
  get_target_property(own_name ${target} KUV_DESKTOP_LAYER)
  list(FIND KUV_DESKTOP_LAYER_ORDER ${own_name} own)
  get_target_property(deps ${target} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(theirs ${dep} KUV_DESKTOP_LAYER)
    if(theirs)
      list(FIND KUV_DESKTOP_LAYER_ORDER ${theirs} i)
      if(i GREATER own)
        message(FATAL_ERROR
          "${target} (desktop layer ${own_name}) may not depend on ${dep} (desktop layer ${theirs}): "
          "a library depends only on its own layer and the ones below it (cmake/layers.cmake)")
      endif()
      continue()
    endif()
    if(NOT dep MATCHES "^kuv_")
      continue()
    endif()
    kuv_package_of_target(${dep} dep_package)
    if(dep_package STREQUAL "")
      continue()
    endif()
    kuv_layer_of(${dep_package} i theirs)
    if(NOT theirs IN_LIST KUV_DESKTOP_SERVER_LAYERS AND NOT dep_package IN_LIST KUV_DESKTOP_SERVER_PACKAGES)
      message(FATAL_ERROR
        "${target} (desktop layer ${own_name}) may not depend on ${dep} (layer ${theirs}): "
        "the desktop stands only on the server's layers ${KUV_DESKTOP_SERVER_LAYERS} "
        "and packages ${KUV_DESKTOP_SERVER_PACKAGES} (cmake/layers.cmake)")
    endif()
  endforeach()
endfunction()

# The desktop package whose folder holds `path` (under desktop/), or empty.
function(_kuv_desktop_package_of path out)
  set(best "")
  set(best_length 0)
  foreach(p IN LISTS KUV_DESKTOP_PACKAGES)
    string(LENGTH "${p}" length)
    string(FIND "${path}/" "${PROJECT_SOURCE_DIR}/${p}/" at)
    if(at EQUAL 0 AND length GREATER best_length)
      set(best ${p})
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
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

# The packages `target` may include from: its own and those of every
# library it links, directly or through their public dependencies.
function(_kuv_allowed_packages target own out)
  _kuv_linked_closure(${target} linked)
  set(allowed ${own})
  foreach(l IN LISTS linked)
    get_target_property(ps ${l} KUV_DESKTOP_PACKAGES)
    if(NOT ps)
      kuv_package_of_target(${l} ps)
    endif()
    foreach(p IN LISTS ps)
      if(NOT p STREQUAL "" AND NOT p IN_LIST allowed)
        list(APPEND allowed ${p})
      endif()
    endforeach()
  endforeach()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# Writes the plan of the include check of `target` and makes the target
# wait for the check. `roots` are check_includes.py's --root arguments.
function(_kuv_include_check target packages allowed sources roots)
  list(JOIN packages ";" packages_text)
  list(JOIN allowed "\n" allowed_text)
  list(JOIN sources "\n" own_text)
  set(all_packages ${KUV_PACKAGES} ${KUV_DESKTOP_PACKAGES})
  list(JOIN all_packages "\n" packages_list)
  set(plan "${PROJECT_BINARY_DIR}/layers/${target}.txt")
  file(WRITE "${plan}.new" "${target}\n${packages_text}\n--packages\n${packages_list}\n--allowed\n${allowed_text}\n--sources\n${own_text}\n")
  file(COPY_FILE "${plan}.new" "${plan}" ONLY_IF_DIFFERENT)
  file(REMOVE "${plan}.new")
  set(root_args "")
  foreach(r IN LISTS roots)
    list(APPEND root_args --root ${r})
  endforeach()
  set(stamp "${PROJECT_BINARY_DIR}/layers/${target}.checked")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${KUV_PYTHON3} ${KUV_LAYERS_DIR}/check_includes.py ${root_args} --plan ${plan} --stamp ${stamp}
    DEPENDS ${KUV_LAYERS_DIR}/check_includes.py ${plan} ${sources}
    COMMENT "Checking the includes of ${target} against what it links"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# The sources of `target` under `under`, as absolute paths.
function(_kuv_sources_under target under out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(own "")
  foreach(s IN LISTS sources)
    if(NOT IS_ABSOLUTE "${s}")
      set(s "${dir}/${s}")
    endif()
    string(FIND "${s}" "${under}/" at)
    if(at EQUAL 0)
      list(APPEND own "${s}")
    endif()
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

# Run once every folder is read: a package known to list a library of a
# layer it keeps apart from, which no longer lists one, is taken off its
# list.
function(kuv_check_apart)
  get_property(used GLOBAL PROPERTY KUV_LAYER_APART_USED)
  get_property(packages GLOBAL PROPERTY KUV_LAYERED_PACKAGES)
  foreach(layer IN LISTS KUV_LAYER_ORDER)
    foreach(p IN LISTS KUV_LAYER_APART_KNOWN_${layer})
      if(p IN_LIST packages AND NOT p IN_LIST used)
        message(FATAL_ERROR
          "package ${p} no longer lists a library of the layers ${layer} keeps apart from "
          "(${KUV_LAYER_APART_${layer}}): take it out of KUV_LAYER_APART_KNOWN_${layer} (cmake/layers.cmake)")
      endif()
    endforeach()
  endforeach()
endfunction()

# Run once every folder is read: gives each layered library a step, run
# before its sources compile, that checks their includes against the
# packages it links.
function(kuv_check_includes)
  kuv_check_apart()
  # The system's interpreter first: a version manager's shim found on PATH
  # takes longer to start than the check takes to run.
  find_program(KUV_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KUV_PYTHON3 NAMES python3 REQUIRED)
  set(server_root ${PROJECT_SOURCE_DIR}/orchestrator)
  set(desktop_root ${PROJECT_SOURCE_DIR}/desktop)
  get_property(libraries GLOBAL PROPERTY KUV_LAYERED_LIBRARIES)
  get_property(tests GLOBAL PROPERTY KUV_CHECKED_TESTS)
  set(desktop_tests "")
  foreach(target IN LISTS libraries tests)
    if(target IN_LIST tests)
      # A test program is checked as part of the package of its folder.
      get_target_property(dir ${target} SOURCE_DIR)
      string(FIND "${dir}/" "${desktop_root}/" at)
      if(at EQUAL 0)
        list(APPEND desktop_tests ${target})
        continue()
      endif()
      file(RELATIVE_PATH package ${server_root} ${dir})
    else()
      get_target_property(package ${target} KUV_PACKAGE)
    endif()
    _kuv_allowed_packages(${target} ${package} allowed)
    # Sources named relative to the package's folder are the library's own.
    set(own "")
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      set(sources "")  # an interface library: headers only
    endif()
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE "${s}")
        set(s "${server_root}/${package}/${s}")
      endif()
      if(s MATCHES "^${server_root}/")
        list(APPEND own "${s}")
      endif()
    endforeach()
    # The package's headers are the library's, but for the tests' and
    # those of the folder's other libraries (a header beside each of their
    # sources: agent/testkit.h beside testkit.cpp).
    set(package_dir "${server_root}/${package}")
    file(GLOB headers "${package_dir}/*.h")
    list(FILTER headers EXCLUDE REGEX "test[^/]*\\.h$")
    get_property(neighbours DIRECTORY ${package_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(other IN LISTS neighbours)
      if(other STREQUAL target)
        continue()
      endif()
      get_target_property(other_sources ${other} SOURCES)
      if(NOT other_sources)
        set(other_sources "")
      endif()
      foreach(s IN LISTS other_sources)
        get_filename_component(stem "${s}" NAME_WE)
        list(REMOVE_ITEM headers "${package_dir}/${stem}.h")
      endforeach()
    endforeach()
    list(APPEND own ${headers})
    _kuv_include_check(${target} "${package}" "${allowed}" "${own}" "${server_root}")
  endforeach()

  # The desktop's libraries and programs, with the headers of their
  # packages (not those of a package nested in one, nor the tests'); its
  # tests, with the packages of their sources' folders.
  get_property(desktop_libraries GLOBAL PROPERTY KUV_DESKTOP_LIBRARIES)
  foreach(target IN LISTS desktop_libraries)
    _kuv_desktop_check_links(${target})
  endforeach()
  foreach(target IN LISTS desktop_libraries desktop_tests)
    _kuv_sources_under(${target} ${desktop_root} own)
    if(target IN_LIST desktop_tests)
      set(packages "")
      foreach(s IN LISTS own)
        _kuv_desktop_package_of(${s} p)
        if(NOT p STREQUAL "" AND NOT p IN_LIST packages)
          list(APPEND packages ${p})
        endif()
      endforeach()
    else()
      get_target_property(packages ${target} KUV_DESKTOP_PACKAGES)
      foreach(p IN LISTS packages)
        file(GLOB_RECURSE headers "${PROJECT_SOURCE_DIR}/${p}/*.h")
        list(FILTER headers EXCLUDE REGEX "test[^/]*\\.h$")
        foreach(h IN LISTS headers)
          _kuv_desktop_package_of(${h} theirs)
          if(theirs STREQUAL p)
            list(APPEND own ${h})
          endif()
        endforeach()
      endforeach()
    endif()
    if(NOT packages)
      continue()
    endif()
    _kuv_allowed_packages(${target} "${packages}" allowed)
    _kuv_include_check(${target} "${packages}" "${allowed}" "${own}" "desktop/=${desktop_root};${server_root}")
  endforeach()
endfunction()

set(KUV_LAYERS_DIR ${CMAKE_CURRENT_LIST_DIR})
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kuv_check_includes)

# The server's side of the app contract: who is asking and the passes that
# open an app, an app's actions and addresses, its icon and its guide.
set(_contract_deps kuv_base kuv_crypto kuv_curlhttp kuv_privatefile OpenSSL::Crypto CURL::libcurl EXPAT::EXPAT
    PNG::PNG yaml-cpp)
add_library(kuv_workshop_contract STATIC identity.cpp passes.cpp actions.cpp icons.cpp guide.cpp)
target_include_directories(kuv_workshop_contract PUBLIC ${PROJECT_SOURCE_DIR}/orchestrator)
target_link_libraries(kuv_workshop_contract PUBLIC ${_contract_deps})
kuv_precompile(kuv_workshop_contract)
kuv_layer_library(kuv_workshop_contract workshop "${_contract_deps}")

kuv_test(workshop_contract_test
  SOURCES identity_test.cpp actions_test.cpp icons_test.cpp guide_test.cpp
  DEPS kuv_workshop_contract
  EDGE)
if(TARGET workshop_contract_test)
  # The running apps of the actions tests, on Beast.
  target_link_libraries(workshop_contract_test PRIVATE Boost::system Threads::Threads)
  # The app's side of the identity token, in Go.
  target_compile_definitions(workshop_contract_test PRIVATE
    KUV_IDENTITY_ORACLE="${CMAKE_CURRENT_LIST_DIR}/testdata/verify_identity.go")
endif()

// The pages of the authorization server's browser flow.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace kuv::api::authserver {

struct LoginPageData {
  std::string Next;   // where the browser returns after signing in
  std::string Error;  // a message, or empty
  std::string CSRF;   // the form's copy of the CSRF cookie
};

struct ConsentPageData {
  std::string ClientName;
  std::vector<std::string> Scopes;            // labels, in grant order
  std::map<std::string, std::string> Params;  // the seven authorization parameters
  std::string CSRF;
};

// How the consent page names a scope.
std::string ScopeLabel(std::string_view scope);

// Status 200.
void RenderLogin(Response& res, const LoginPageData& d);
void RenderConsent(Response& res, const ConsentPageData& d);
// The refusal's status, 400 when it has none.
void RenderErrorPage(Response& res, int status, std::string_view message);

}  // namespace kuv::api::authserver

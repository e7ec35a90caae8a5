// The pages of the authorization server's browser flow.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace kuv::api::authserver {

struct loginPageData {
  std::string Next;   // where the browser returns after signing in
  std::string Error;  // a message, or empty
  std::string CSRF;   // the form's copy of the CSRF cookie
};

struct consentPageData {
  std::string ClientName;
  std::vector<std::string> Scopes;            // labels, in grant order
  std::map<std::string, std::string> Params;  // the seven authorization parameters
  std::string CSRF;
};

// How the consent page names a scope.
std::string ScopeLabel(std::string_view scope);

// Status 200.
void renderLogin(Response& res, const loginPageData& d);
void renderConsent(Response& res, const consentPageData& d);
// The refusal's status, 400 when it has none.
void renderErrorPage(Response& res, int status, std::string_view message);

}  // namespace kuv::api::authserver

// The one page: self-contained (its style and script inline, nothing fetched from elsewhere),
// served from the binary. Its inline parts run under a nonce made for each response.
#pragma once
#include <string>

namespace serve {

extern const char kPageTemplate[];  // page.html, with @NONCE@ where the nonce goes

std::string NewNonce();
std::string RenderPage(const std::string& nonce);
// The Content-Security-Policy that lets the page do only what it does.
std::string PagePolicy(const std::string& nonce);

}  // namespace serve

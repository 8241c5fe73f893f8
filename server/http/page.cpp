/*
 * Makes a random nonce, writes it into the page template and names it in the
 * Content-Security-Policy. RenderPage and PagePolicy must be given the same nonce for one
 * response, or the browser blocks the page's inline style and script.
 */
#include "page.h"

#include <random>

namespace serve {

std::string NewNonce() {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::random_device random;
    std::string nonce;
    for (int i = 0; i < 22; ++i) nonce += digits[random() % 64];  // 132 bits
    return nonce;
}

std::string RenderPage(const std::string& nonce) {
    static const std::string mark = "@NONCE@";
    std::string page = kPageTemplate;
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at)) {
        page.replace(at, mark.size(), nonce);
        // Steps past the text just put in, so the search goes on behind it.
        at += nonce.size();
    }
    return page;
}

std::string PagePolicy(const std::string& nonce) {
    return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
           "'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

}  // namespace serve

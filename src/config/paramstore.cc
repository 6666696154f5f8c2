/*
 * Fetches options from AWS Systems Manager and flattens them into a map from option name to value.
 * NewSsmClient builds validated settings from the environment and wraps them in a client;
 * ReadParameterStore then walks the path prefixes and asks that client for page after page. Each
 * request is a signed JSON POST whose answer is gathered by collect and unpacked by decodePage, or
 * summarised by httpError when the status is not 200. The continuation token is the only state
 * passed between pages, and ReadParameterStore holds it, not the client.
 */
#include "config/paramstore.h"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace qz::config {
namespace {

constexpr char kPrefix[] = "parameter store: ";
// Beyond this the service is misbehaving; parameter pages are small.
constexpr size_t kMaxResponseBytes = 8 << 20;
// Guards against a service that keeps handing out fresh tokens.
constexpr int kMaxPages = 10000;

// The last matching entry wins, even with an empty value, and a missing name also gives an empty
// string. Requiring '=' right after the name keeps AWS_REGION from matching "AWS_REGION_X=1".
std::string envValue(const std::vector<std::string>& environ, const std::string& name) {
  std::string value;
  for (const auto& e : environ) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

// Header values and the signing scope must not smuggle in line breaks.
bool headerSafe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// The region becomes part of the default host name and of the colon-separated signing string,
// where a '.', '/' or ':' would change the meaning.
bool validRegion(const std::string& r) {
  if (r.empty()) return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

struct Response {
  std::string body;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  size_t len = size * n;
  // Tested before appending, so body never exceeds 8 << 20 = 8388608 bytes: with 8388000 stored, a
  // chunk of 1000 is refused. The flag lets the caller report the size instead of libcurl's
  // general write error.
  if (r->body.size() + len > kMaxResponseBytes) {
    r->tooLarge = true;
    return 0;  // aborts the transfer
  }
  r->body.append(data, len);
  return len;
}

void globalInit() {
  static std::once_flag once;
  // libcurl's global setup has to precede its other calls; the SsmClient constructor triggers it,
  // so it is done before a request creates a handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "HTTP 400: AccessDeniedException: not allowed" from the service's error body.
std::string httpError(long status, const std::string& body) {
  std::string msg = "HTTP " + std::to_string(status);
  // With exceptions turned off, a body that is not JSON yields a discarded value, which is no
  // object, so an HTML error page gives just "HTTP 502".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return msg;
  std::string type, text;
  if (auto it = j.find("__type"); it != j.end() && it->is_string()) {
    type = it->get<std::string>();
    // Older responses qualify the type: "com.amazonaws...#AccessDenied".
    if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  }
  // If both spellings are present, "Message" wins because it is read last.
  for (const char* key : {"message", "Message"}) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) text = it->get<std::string>();
  }
  if (!type.empty()) msg += ": " + type;
  if (!text.empty()) msg += ": " + text;
  return msg;
}

// Missing or null Parameters means an empty page, and a missing or null NextToken ends the paging.
// On an error, page may already hold the entries decoded before the bad one, so its contents must
// not be used.
Error decodePage(const std::string& body, ParametersPage* page) {
  if (body.empty()) return std::string("unexpected EOF");
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::string(kPrefix) + "malformed response: not JSON";
  if (!j.is_object()) return std::string(kPrefix) + "malformed response: not a JSON object";
  if (auto it = j.find("Parameters"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::string(kPrefix) + "malformed response: Parameters is not an array";
    for (const auto& p : *it) {
      if (!p.is_object()) return std::string(kPrefix) + "malformed response: parameter is not an object";
      auto name = p.find("Name");
      if (name == p.end() || !name->is_string()) {
        return std::string(kPrefix) + "malformed response: parameter without Name";
      }
      auto value = p.find("Value");
      if (value == p.end() || !value->is_string()) {
        return std::string(kPrefix) + "malformed response: parameter " + name->get<std::string>() + " without Value";
      }
      page->parameters.push_back({name->get<std::string>(), value->get<std::string>()});
    }
  }
  if (auto it = j.find("NextToken"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::string(kPrefix) + "malformed response: NextToken is not a string";
    page->nextToken = it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Error SsmSettings::FromEnviron(const std::vector<std::string>& environ, SsmSettings* out) {
  // Filled locally and moved out at the end, so a failure leaves *out untouched.
  SsmSettings s;
  s.region = envValue(environ, "AWS_REGION");
  if (s.region.empty()) s.region = envValue(environ, "AWS_DEFAULT_REGION");
  if (s.region.empty()) return std::string(kPrefix) + "no AWS region (set AWS_REGION or AWS_DEFAULT_REGION)";
  if (!validRegion(s.region)) return std::string(kPrefix) + "invalid AWS region " + s.region;
  s.accessKeyId = envValue(environ, "AWS_ACCESS_KEY_ID");
  s.secretAccessKey = envValue(environ, "AWS_SECRET_ACCESS_KEY");
  s.sessionToken = envValue(environ, "AWS_SESSION_TOKEN");
  if (s.accessKeyId.empty() || s.secretAccessKey.empty()) {
    return std::string(kPrefix) + "no AWS credentials (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)";
  }
  if (!headerSafe(s.accessKeyId) || !headerSafe(s.secretAccessKey) || !headerSafe(s.sessionToken)) {
    return std::string(kPrefix) + "AWS credentials contain line breaks";
  }
  s.endpoint = envValue(environ, "QZ_SSM_ENDPOINT");
  if (s.endpoint.empty()) {
    const char* domain = s.region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
    s.endpoint = "https://ssm." + s.region + "." + domain + "/";
  }
  *out = std::move(s);
  return std::nullopt;
}

SsmClient::SsmClient(SsmSettings settings) : settings_(std::move(settings)) { globalInit(); }

Error SsmClient::GetParametersByPath(const std::string& path, const std::string& nextToken, ParametersPage* page) {
  *page = ParametersPage{};
  nlohmann::json req = {{"Path", path}, {"WithDecryption", true}, {"Recursive", false}};
  if (!nextToken.empty()) req["NextToken"] = nextToken;
  // By default dump throws on invalid UTF-8, which path could contain; replace substitutes U+FFFD
  // instead.
  const std::string body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::string(kPrefix) + "cannot create an HTTP handle";
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.1");
  headers = curl_slist_append(headers, "X-Amz-Target: AmazonSSM.GetParametersByPath");
  if (!settings_.sessionToken.empty()) {
    headers = curl_slist_append(headers, ("X-Amz-Security-Token: " + settings_.sessionToken).c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerGuard(headers, curl_slist_free_all);
  // Naming region and service here, as in "aws:amz:us-east-1:ssm", spares libcurl from deriving
  // them from the host name, which a replaced endpoint need not contain.
  const std::string sigv4 = "aws:amz:" + settings_.region + ":ssm";
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, settings_.endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must stay alive and unchanged
  // until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, settings_.accessKeyId.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.secretAccessKey.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qz-ssm-client/1");

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (response.tooLarge) {
      why = "response larger than " + std::to_string(kMaxResponseBytes) + " bytes";
    }
    return std::string(kPrefix) + "GetParametersByPath " + path + ": " + why;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // CURLE_OK covers only the transfer; HTTP errors also arrive that way, with the service's
  // explanation in the body.
  if (status != 200) return std::string(kPrefix) + "GetParametersByPath " + path + ": " + httpError(status, response.body);
  if (auto err = decodePage(response.body, page)) return err;
  log::Debugf("parameter store: %d parameters under %s", static_cast<int>(page->parameters.size()), path);
  return std::nullopt;
}

Error NewSsmClient(const std::vector<std::string>& environ, std::unique_ptr<ParameterStore>* out) {
  SsmSettings s;
  if (auto err = SsmSettings::FromEnviron(environ, &s)) return err;
  *out = std::make_unique<SsmClient>(std::move(s));
  return std::nullopt;
}

Error ReadParameterStore(ParameterStore* client, const std::string& prefixes,
                         std::map<std::string, std::string>* out) {
  // Cleared before the checks, so old entries never survive. An error on a later page or prefix
  // leaves the entries read so far in *out.
  out->clear();
  if (prefixes.empty()) return std::nullopt;
  if (!client) return std::string("failed to create ssm client");
  size_t start = 0;
  while (true) {
    size_t comma = prefixes.find(',', start);
    std::string path = prefixes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // For "/a,/b/" the paths are "/a/" and "/b/". An empty item, such as after a trailing comma,
    // becomes "/". Spaces are not trimmed.
    if (path.empty() || path.back() != '/') path += '/';
    std::string token;
    for (int pages = 0;; pages++) {
      if (pages == kMaxPages) {
        return std::string(kPrefix) + "more than " + std::to_string(kMaxPages) + " pages under " + path;
      }
      ParametersPage page;
      if (auto err = client->GetParametersByPath(path, token, &page)) return err;
      for (auto& p : page.parameters) {
        // Under "/a/", the name "/a/port" becomes "port". The strict size test rules out an empty
        // option name, and emplace keeps an existing entry, which gives earlier prefixes priority.
        if (p.name.size() > path.size() && p.name.compare(0, path.size(), path) == 0) {
          out->emplace(p.name.substr(path.size()), std::move(p.value));
        }
      }
      // A token equal to the one just sent would request the same page again, so it also ends the
      // loop.
      if (page.nextToken.empty() || page.nextToken == token) break;
      token = std::move(page.nextToken);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace qz::config

// Options read from a cloud parameter store (AWS Systems Manager).
//
// Each configured path prefix lists the parameters directly beneath it,
// with encrypted values decrypted; the part of a parameter's name after the
// prefix is the option name. The client talks the service's JSON protocol
// over HTTPS with libcurl, signing requests with AWS Signature Version 4.
// Credentials and region come from the usual AWS environment variables;
// QZ_SSM_ENDPOINT replaces the service address (a local test service, a VPC
// endpoint). Neither the secret key nor parameter values are ever logged.
//
// One client serves one thread at a time; requests block until the answer
// or the time-out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/error.h"

namespace qz::config {

struct Parameter {
  std::string name;
  std::string value;
};

struct ParametersPage {
  std::vector<Parameter> parameters;
  std::string nextToken;  // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page of the parameters directly under path, values decrypted;
  // nextToken continues an earlier page (empty for the first).
  virtual Error GetParametersByPath(const std::string& path, const std::string& nextToken,
                                    ParametersPage* page) = 0;
};

struct SsmSettings {
  std::string region;
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty without temporary credentials
  std::string endpoint;      // URL the requests go to
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connectTimeout{10000};

  // From AWS_REGION (else AWS_DEFAULT_REGION), AWS_ACCESS_KEY_ID,
  // AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN and QZ_SSM_ENDPOINT (else
  // https://ssm.<region>.amazonaws.com/) in entries of the form NAME=value.
  static Error FromEnviron(const std::vector<std::string>& environ, SsmSettings* out);
};

// The Systems Manager client: GetParametersByPath with WithDecryption true
// and Recursive false.
class SsmClient final : public ParameterStore {
 public:
  explicit SsmClient(SsmSettings settings);
  Error GetParametersByPath(const std::string& path, const std::string& nextToken, ParametersPage* page) override;

 private:
  SsmSettings settings_;
};

// Creates the client from the environment, or returns why it cannot.
Error NewSsmClient(const std::vector<std::string>& environ, std::unique_ptr<ParameterStore>* out);

// Reads every prefix of the comma-separated list in order ("/" is appended
// when missing) into option name → value; the first prefix that has a name
// wins. An empty list reads nothing; a null client with a non-empty list is
// the error "failed to create ssm client".
Error ReadParameterStore(ParameterStore* client, const std::string& prefixes,
                         std::map<std::string, std::string>* out);

}  // namespace qz::config

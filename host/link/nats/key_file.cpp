#include "host/link/nats/key_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "host/link/append_file.h"

namespace {

// Of a key with all the certificates of its chain.
constexpr off_t kLargestKeyFile = 1 << 20;

// "-----BEGIN ENCRYPTED PRIVATE KEY-----", and the older "Proc-Type: 4,ENCRYPTED" below another first line.
bool SaysEncrypted(const std::string& strLine) {
  return (strLine.starts_with("-----BEGIN ") || strLine.starts_with("Proc-Type:")) &&
         strLine.find("ENCRYPTED") != std::string::npos;
}

}  // namespace

bool CheckKeyFile(const std::string& strFile, std::string& strReason) {
  struct stat status {};
  if (stat(strFile.c_str(), &status) != 0) {
    strReason = DescribeError("open the key file", strFile, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    strReason = "the key file " + strFile + " is not a regular file";
    return false;
  }
  if (status.st_size > kLargestKeyFile) {
    strReason = "the key file " + strFile + " is larger than 1 MiB";
    return false;
  }
  std::ifstream file(strFile);
  if (!file) {
    strReason = DescribeError("open the key file", strFile, errno);
    return false;
  }
  for (std::string strLine; std::getline(file, strLine);) {
    if (SaysEncrypted(strLine)) {
      strReason = "the key in " + strFile + " has a passphrase";
      return false;
    }
  }
  return true;
}

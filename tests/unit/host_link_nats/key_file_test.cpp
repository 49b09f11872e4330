// What is held against a client's key file before libnats gets it.
#include "host/link/nats/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/unit/host_link/link_test_support.h"

namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  // Empty when the file can be used.
  std::string Problem(const std::string& strBytes) {
    WriteWhole(m_strFile, strBytes);
    return Problem();
  }
  std::string Problem() {
    std::string strReason;
    const bool bGood = CheckKeyFile(m_strFile, strReason);
    EXPECT_EQ(bGood, strReason.empty());
    return strReason;
  }

  CTestDirectory m_directory;
  std::string m_strFile = m_directory.Path("agent.key");
};

TEST_F(KeyFileTest, AKeyWithoutAPassphraseIsGood) {
  EXPECT_EQ(Problem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "");
  EXPECT_EQ(Problem("the ENCRYPTED one is elsewhere\n-----BEGIN EC PRIVATE KEY-----\nAAAA\n"), "");
  EXPECT_EQ(Problem(""), "");
}

TEST_F(KeyFileTest, AKeyWithAPassphraseIsToldInBothForms) {
  const std::string strCertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string strReason = "the key in " + m_strFile + " has a passphrase";
  EXPECT_EQ(Problem(strCertificate + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"), strReason);
  EXPECT_EQ(Problem(strCertificate + "-----BEGIN RSA PRIVATE KEY-----\r\nProc-Type: 4,ENCRYPTED\r\n"), strReason);
}

TEST_F(KeyFileTest, WhatCannotBeReadOrWaitedForIsTold) {
  EXPECT_EQ(Problem(), "open the key file " + m_strFile + ": No such file or directory");
  EXPECT_EQ(Problem(std::string((1U << 20) + 1, 'x')), "the key file " + m_strFile + " is larger than 1 MiB");
  std::filesystem::remove(m_strFile);
  ASSERT_EQ(mkfifo(m_strFile.c_str(), 0600), 0);
  EXPECT_EQ(Problem(), "the key file " + m_strFile + " is not a regular file");
}

}  // namespace

// The token, the URL and the agent's id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/link/agent_id.h"
#include "host/link/http/http_url.h"
#include "host/link/token_file.h"
#include "tests/unit/host_link/link_test_support.h"

namespace {

class TokenFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& strBytes, mode_t mode = 0600) {
    WriteWhole(m_strPath, strBytes);
    chmod(m_strPath.c_str(), mode);
  }
  std::string Read() {
    m_strReason.clear();
    const std::string* pToken = m_token.Current(m_strReason);
    EXPECT_EQ(pToken == nullptr, !m_strReason.empty());
    return pToken != nullptr ? *pToken : "none";
  }
  void ExpectNone(const std::string& strReason) {
    EXPECT_EQ(Read(), "none");
    EXPECT_EQ(m_strReason, strReason);
  }

  CTestDirectory m_directory;
  std::string m_strPath = m_directory.Path("token");
  std::string m_strReason;
  CTokenFile m_token{m_strPath};
};

TEST_F(TokenFileTest, WithoutAPathThereIsNoToken) {
  CTokenFile none("");
  ASSERT_NE(none.Current(m_strReason), nullptr);
  EXPECT_EQ(*none.Current(m_strReason), "");
}

TEST_F(TokenFileTest, IsTheLineOfTheFile) {
  Write("abc.DEF-123_~+/=\r\n \n");
  EXPECT_EQ(Read(), "abc.DEF-123_~+/=");
}

TEST_F(TokenFileTest, IsReadAgainWhenTheFileChanges) {
  Write("one\n");
  EXPECT_EQ(Read(), "one");
  EXPECT_EQ(Read(), "one");
  Write("two\n");
  EXPECT_EQ(Read(), "two");
  // As deployment tools do it: another file takes the name.
  WriteWhole(m_directory.Path("new"), "three\n");
  chmod(m_directory.Path("new").c_str(), 0600);
  std::filesystem::rename(m_directory.Path("new"), m_strPath);
  EXPECT_EQ(Read(), "three");
}

TEST_F(TokenFileTest, IsReadThroughASymbolicLink) {
  WriteWhole(m_directory.Path("real"), "secret\n");
  chmod(m_directory.Path("real").c_str(), 0640);
  std::filesystem::create_symlink("real", m_strPath);
  EXPECT_EQ(Read(), "secret");
}

TEST_F(TokenFileTest, AFileThatGoesTakesItsTokenAlongAndGivesItBack) {
  ExpectNone("open the token file " + m_strPath + ": No such file or directory");
  Write("one\n");
  EXPECT_EQ(Read(), "one");
  std::filesystem::remove(m_strPath);
  ExpectNone("open the token file " + m_strPath + ": No such file or directory");
  Write("two\n");
  EXPECT_EQ(Read(), "two");
}

TEST_F(TokenFileTest, AFileThatOthersCanReadOrTheGroupCanWriteIsNotUsed) {
  for (const mode_t mode : {0604U, 0644U, 0602U, 0601U, 0620U, 0660U}) {
    Write("secret\n", mode);
    ExpectNone("the token file " + m_strPath + " is open to other users: its mode must be 0640 or stricter");
  }
  for (const mode_t mode : {0600U, 0400U, 0640U, 0440U}) {
    std::filesystem::remove(m_strPath);
    Write("secret\n", mode);
    EXPECT_EQ(Read(), "secret");
  }
  // A mode that changes under a file that was good is noticed.
  chmod(m_strPath.c_str(), 0644);
  EXPECT_EQ(Read(), "none");
}

TEST_F(TokenFileTest, WhatIsNoTokenIsNotUsedAndNotTold) {
  const std::string strReason =
      "the token file " + m_strPath + " does not hold one token: a line of visible characters, at most 8 KiB";
  for (const std::string& strBytes :
       {std::string(), std::string("\n"), std::string("two words"), std::string("one\r\nX-Header: two"),
        std::string("zero\0byte", 9), std::string("\xc3\xa4"), std::string(8193, 'x'), std::string(100000, 'x')}) {
    Write(strBytes);
    ExpectNone(strReason);
  }
  std::string strLongest;
  strLongest.append(8192, 'x');
  Write(strLongest);
  EXPECT_EQ(Read(), strLongest);
}

TEST_F(TokenFileTest, AFifoOrADirectoryIsNotWaitedFor) {
  ASSERT_EQ(mkfifo(m_strPath.c_str(), 0600), 0);
  ExpectNone("the token file " + m_strPath + " is not a regular file");
  std::filesystem::remove(m_strPath);
  std::filesystem::create_directory(m_strPath);
  ExpectNone("the token file " + m_strPath + " is not a regular file");
}

std::string Problem(const std::string& strUrl) {
  HttpUrl url;
  return ReadHttpUrl(strUrl, url);
}

TEST(HttpUrlTest, TellsTlsAndLoopback) {
  struct Row {
    const char* pszUrl;
    bool bTls;
    bool bLoopback;
  };
  for (const Row& row : {Row{"http://host.example/records", false, false},
                         {"https://host.example", true, false},
                         {"HTTPS://10.0.0.1:8443/a?b=c", true, false},
                         {"http://127.0.0.1:80/", false, true},
                         {"http://127.9.9.9", false, true},
                         {"http://localhost/x", false, true},
                         {"http://[::1]:8080/x", false, true},
                         {"http://[::2]/x", false, false},
                         {"http://localhost.example/", false, false},
                         {"http://128.0.0.1/", false, false}}) {
    HttpUrl url;
    EXPECT_EQ(ReadHttpUrl(row.pszUrl, url), "") << row.pszUrl;
    EXPECT_EQ(url.bTls, row.bTls) << row.pszUrl;
    EXPECT_EQ(url.bLoopback, row.bLoopback) << row.pszUrl;
  }
}

TEST(HttpUrlTest, TheQueryIsNotLogged) {
  HttpUrl url;
  EXPECT_EQ(ReadHttpUrl("https://h.example/a?key=secret", url), "");
  EXPECT_EQ(url.strForLog, "https://h.example/a");
}

TEST(HttpUrlTest, AnythingElseIsRefused) {
  const std::string strUnreadable = "the URL cannot be read: it begins with http:// or https:// and a host";
  const std::string strByte = "the URL holds a byte that must be percent-encoded";
  const std::string strUser =
      "the URL holds a user or a password, which would not stay secret: use token_file or client_cert";
  EXPECT_EQ(Problem("host.example/records"), strUnreadable);
  EXPECT_EQ(Problem(""), strUnreadable);
  EXPECT_EQ(Problem("http://"), strUnreadable);
  EXPECT_EQ(Problem("http://h:99999/"), strUnreadable);
  EXPECT_EQ(Problem("ftp://host.example/"), "the URL's scheme is ftp: only http and https are known");
  EXPECT_EQ(Problem("file:///etc/passwd"), "the URL's scheme is file: only http and https are known");
  EXPECT_EQ(Problem("https://user:password@h.example/"), strUser);
  EXPECT_EQ(Problem("https://user@h.example/"), strUser);
  EXPECT_EQ(Problem("https://h.example/#part"), "the URL ends in a fragment (#), which no server is sent");
  EXPECT_EQ(Problem("https://h.example/a b"), strByte);
  EXPECT_EQ(Problem("https://h.example/a\r\nX: y"), strByte);
  EXPECT_EQ(Problem("https://h.example/\xc3\xa4"), strByte);
}

class AgentIdTest : public ::testing::Test {
 protected:
  CTestDirectory m_directory;
  std::string m_strFile = m_directory.Path("agent_id");
  std::string m_strId;
  std::string m_strError;
};

TEST_F(AgentIdTest, IsMadeOnceAndKept) {
  ASSERT_TRUE(LoadAgentId(m_strFile, m_strId, m_strError)) << m_strError;
  std::string strCanonical;
  EXPECT_TRUE(ReadAgentId(m_strId, strCanonical));
  EXPECT_EQ(strCanonical, m_strId);
  EXPECT_EQ(ReadWhole(m_strFile), m_strId + "\n");
  struct stat status {};
  ASSERT_EQ(stat(m_strFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0600U);
  std::string strAgain;
  ASSERT_TRUE(LoadAgentId(m_strFile, strAgain, m_strError));
  EXPECT_EQ(strAgain, m_strId);
  std::string strOther;
  ASSERT_TRUE(LoadAgentId(m_directory.Path("other"), strOther, m_strError));
  EXPECT_NE(strOther, m_strId);
}

TEST_F(AgentIdTest, AFileThatHoldsAnythingElseIsToldAndLeft) {
  for (const std::string& strText :
       {std::string(), std::string("\n"), std::string("0123abcd"), std::string("0123abcd-0000-4000-8000-00000000000g"),
        std::string("{0123abcd-0000-4000-8000-000000000000}"), std::string("0123abcd-0000-4000-8000-0000000000000"),
        std::string("0123abcd00000-4000-8000-000000000000"),
        std::string("0123abcd-0000-4000-8000-000000000000\nmore")}) {
    WriteWhole(m_strFile, strText);
    EXPECT_FALSE(LoadAgentId(m_strFile, m_strId, m_strError)) << strText;
    EXPECT_EQ(m_strError, m_strFile + " does not hold the agent's id, a UUID; remove it to be given a new one");
    EXPECT_EQ(ReadWhole(m_strFile), strText);
  }
}

TEST_F(AgentIdTest, ADirectoryThatIsNotThereIsTold) {
  EXPECT_FALSE(LoadAgentId(m_directory.Path("no/agent_id"), m_strId, m_strError));
  EXPECT_EQ(m_strError, "write " + m_directory.Path("no/agent_id") + ": No such file or directory");
}

TEST_F(AgentIdTest, IsReadInEitherCase) {
  ASSERT_TRUE(ReadAgentId("0123ABCD-0000-4000-8000-00000000000F", m_strId));
  EXPECT_EQ(m_strId, "0123abcd-0000-4000-8000-00000000000f");
}

}  // namespace

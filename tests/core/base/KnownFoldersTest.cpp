/*
 * Checks the lookup of known folders, the path of a shell id list and the end of thread
 * impersonation, against the real shell of the account that runs the tests.
 */
#include <gtest/gtest.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "core/base/KnownFolders.h"
#include "support/TestSupport.h"

using namespace kelvaron;

TEST(KnownFolders, UserFoldersResolveAndExist) {
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Startup}) {
    const std::wstring path = user_known_folder(*id);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
  }
  // The process user is not LocalSystem here, so both lookups see one user:
  // the session user's token must give the same folders.
  EXPECT_FALSE(is_local_system());
  EXPECT_EQ(known_folder_for(FOLDERID_Startup, true), user_known_folder(FOLDERID_Startup));
  EXPECT_EQ(known_folder_for(FOLDERID_Documents, false), user_known_folder(FOLDERID_Documents));
}

TEST(KnownFolders, UnknownFolderGivesEmptyText) {
  const KNOWNFOLDERID bogus = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(user_known_folder(bogus), L"");
}

TEST(KnownFolders, IdListPathRoundTripsAFolder) {
  kvtest::TempDir dir;
  // The shell allocates the id list, so it is released with ILFree once its path has been read.
  PIDLIST_ABSOLUTE id_list = ILCreateFromPathW(dir.path().c_str());
  ASSERT_NE(id_list, nullptr);
  EXPECT_EQ(id_list_path(id_list), dir.path());
  ILFree(id_list);
  EXPECT_EQ(id_list_path(nullptr), L"");
}

TEST(KnownFolders, RevertToSelfEndsImpersonation) {
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  CloseHandle(token);
  revert_to_self();
  // A thread that does not impersonate has no token of its own, so this call fails after the
  // revert. The same call had to succeed above to show that there was something to revert.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
}

// The main window's content pages, each in a header of its own.
//
// UI thread only.
#pragma once

#include "app/pages/AccountPage.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/pages/SettingsPage.h"
#include "app/pages/TransferPage.h"

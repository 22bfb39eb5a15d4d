// Scripted operating systems for the permission and keep-awake logic: every answer is set by the
// test, every prompt, guide and request is logged, and no await suspends.
#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/keep_awake.hpp"
#include "apps/mac/core/permissions.hpp"

namespace postvine {

// Plain values go in and a log comes out, so a test can compare the exact order of prompts, guides
// and launches. The tasks return without suspending.
class ScriptedPermissions : public PermissionSystem {
 public:
  std::map<std::string, int> openErrors;  // by file name after the home folder; unlisted: ENOENT
  bool trusted = false;
  int contacts = 0;
  // Must not be empty, because the first entry is read without a check.
  std::vector<int> appleEvents{-600};  // answered in turn, the last one repeating
  pv::Status contactsRequest;
  std::vector<std::string> log;
  std::vector<PermissionGuide> guides;

  int openForReading(const std::string& path) override {
    // Cuts the home folder off, so "/home/ana/Library/x" is looked up as "Library/x". A path
    // shorter than that prefix would make substr throw.
    auto it = openErrors.find(path.substr(std::string("/home/ana/").size()));
    return it == openErrors.end() ? ENOENT : it->second;
  }
  std::string homeDirectory() override { return "/home/ana"; }
  bool accessibilityTrusted(bool prompt) override {
    // Silent checks stay out of the log; only a call that would show the user a prompt counts.
    if (prompt) log.push_back("axPrompt");
    return trusted;
  }
  int contactsAuthorization() override { return contacts; }
  Task<pv::Status> requestContactsAccess() override {
    log.push_back("contactsRequest");
    co_return contactsRequest;
  }
  Task<int> appleEventPermission(bool ask) override {
    if (ask) log.push_back("aePrompt");
    int code = appleEvents.front();
    // With {1, 2} the first call gets 1 and every later one 2, which lets a test change the answer
    // between two checks.
    if (appleEvents.size() > 1) appleEvents.erase(appleEvents.begin());
    co_return code;
  }
  Task<bool> launchMessagesQuietly() override {
    log.push_back("launchMessages");
    co_return true;
  }
  void showGuide(PermissionGuide g) override {
    // Gives lines such as "guide fullDisk Postvine 1/2". It has to come before the move below,
    // which may leave the guide's strings empty.
    log.push_back(std::string("guide ") + permissionInfo(g.kind).raw + " " + g.app + " " + std::to_string(g.step) + "/" +
                  std::to_string(g.total));
    guides.push_back(std::move(g));
  }
  void restartBridgeAgent() override { log.push_back("kick"); }
};

// Returns the texts and values a test has set and counts the calls that matter.
class ScriptedKeepAwake : public KeepAwakeSystem {
 public:
  std::string custom, current, fileVault;
  std::optional<std::string> autoLogin;
  std::string shortName = "ana", fullName = "Ana Lima";
  ApplyOutcome outcome;
  int currentReads = 0, applies = 0;
  std::optional<AutoLoginGuide> guide;

  Task<std::string> powerSettings(bool isCustom) override {
    // Only reads of the current settings are counted; reads of the custom ones are not.
    if (!isCustom) ++currentReads;
    co_return isCustom ? custom : current;
  }
  Task<std::string> fileVaultOutput() override { co_return fileVault; }
  std::optional<std::string> autoLoginUser() override { return autoLogin; }
  std::string shortUserName() override { return shortName; }
  std::string fullUserName() override { return fullName; }
  Task<ApplyOutcome> applyPowerSettings() override {
    // Counted whatever the outcome, so failed attempts show up too.
    ++applies;
    co_return outcome;
  }
  // Keeps the latest guide only.
  void showAutoLoginGuide(AutoLoginGuide g) override { guide = std::move(g); }
};

}  // namespace postvine

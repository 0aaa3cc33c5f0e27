#include "postfix/services.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "process/pipe.h"
#include "util/lock.h"
#include "util/proctable.h"

namespace tavro::mail::postfix {

namespace {

// Every listener hands mail to the content filter listening here.
const std::string kProxyFilter = std::string("-o smtpd_proxy_filter=") + "127.0.0.1" + ":" + "10025";
const char* const kInitScriptEnvironment[] = {"LANG=C", nullptr};
constexpr unsigned kStartWait = 5;

ModuleInfo listener(const char* name) {
    ModuleInfo info;
    info.name = name;
    info.type = ModuleType::inet;
    info.isPrivate = false;
    info.args.push_back("smtpd");
    return info;
}

struct QmgrSearch {
    pid_t master;
    bool found = false;
};

int findQmgr(process_info_t* info, void* context) {
    QmgrSearch* search = static_cast<QmgrSearch*>(context);
    if (info->ppid == search->master && info->name && std::strcmp(info->name, "qmgr") == 0) {
        search->found = true;
        return 0;
    }
    return 1;
}

// Postfix runs when master.pid names a process that has a qmgr child.
bool postfixRuns() {
    std::ifstream in(kPostfixMasterPid);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    QmgrSearch search{static_cast<pid_t>(pid)};
    iterateProcesses(PROCINFO_NAME | PROCINFO_PPID, findQmgr, &search);
    return search.found;
}

// The reload decision: only a rewritten master.cf needs one, and only a
// running Postfix can take it (a stopped one reads master.cf on start).
bool reloadNeeded(ModuleManager& manager) {
    return manager.storeModules(false) && ServiceManager::statusServer(0) == 0;
}

}  // namespace

SmtpdModule::SmtpdModule() : ModuleInfo(listener("smtp")) { args.push_back(kProxyFilter); }

SmtpsdModule::SmtpsdModule() {
    name = "smtps";
    args.push_back("-o smtpd_tls_wrappermode=yes");
}

SubmissionModule::SubmissionModule() : ModuleInfo(listener("submission")) {
    for (const char* option : {"-o smtpd_enforce_tls=yes", "-o smtpd_tls_security_level=encrypt",
                               "-o smtpd_sasl_auth_enable=yes",
                               "-o smtpd_client_restrictions=permit_sasl_authenticated,reject",
                               "-o smtpd_sender_restrictions="})
        args.push_back(option);
    args.push_back(kProxyFilter);
}

int ServiceManager::statusServer(unsigned wait) {
    if (postfixRuns()) return 0;
    for (unsigned i = 0; i < wait; ++i) {
        ::sleep(1);
        if (postfixRuns()) return 0;
    }
    return 1;
}

int ServiceManager::rcCommand(const std::string& action) {
    process::ProcessParameters script(kPostfixInitScript, action);
    script.envp = kInitScriptEnvironment;
    // Our own descriptors (locks above all) must not live on in the daemons
    // the script starts.
    script.closeFds = true;
    process::Pipe run(script);
    run.stdinChannel = process::InputChannel(process::FD_DEVNULL);
    const int status = run.run();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

namespace {

// Runs of the init script exclude each other, each with the look at the
// state before it and the wait after it: two restarts at once would stop a
// Postfix the other has just started, and a reload would signal a master
// that is going away.
MKLock lockInitScript() { return MKLock(kPostfixInitScript); }

}  // namespace

int ServiceManager::reloadServer() {
    const MKLock lock = lockInitScript();
    return rcCommand("reload");
}

int ServiceManager::restartServer() {
    const MKLock lock = lockInitScript();
    const int result = rcCommand("restart");
    return result != 0 ? result : statusServer(kStartWait);
}

int ServiceManager::startServer() {
    const MKLock lock = lockInitScript();
    if (statusServer(0) == 0) return 0;
    const int result = rcCommand("start");
    return result != 0 ? result : statusServer(kStartWait);
}

int ServiceManager::stopServer() {
    const MKLock lock = lockInitScript();
    if (statusServer(0) == 1) return 0;
    return rcCommand("stop");
}

void ServiceManager::addOrEnableModule(ModuleManager& manager, const ModuleInfo& info) {
    if (manager.hasModule(info.name, info.type)) {
        manager.enableModule(info.name, info.type);
    } else {
        manager.addModule(info, true);
    }
}

void ServiceManager::disableSubmission(ModuleManager& manager) {
    manager.disableModule("submission", ModuleType::inet);
}

bool ServiceManager::checkEnablePostfixModules(unsigned components, const SubmissionSetting& submissionWanted) {
    if (!(components & kComponentsSmtpListeners)) return false;
    ModuleManager& manager = ModuleManager::getInstance();
    manager.loadModules(false);
    if (components & kComponentSmtp) addOrEnableModule(manager, SmtpdModule());
    if (components & kComponentSmtps) addOrEnableModule(manager, SmtpsdModule());
    if (components & kComponentSubmission) {
        if (submissionWanted()) {
            addOrEnableModule(manager, SubmissionModule());
        } else {
            disableSubmission(manager);
        }
    }
    return reloadNeeded(manager);
}

bool ServiceManager::checkDisablePostfixModules(unsigned components, const SubmissionSetting& submissionWanted) {
    if (!(components & kComponentsSmtpListeners)) return false;
    ModuleManager& manager = ModuleManager::getInstance();
    manager.loadModules(false);
    if (components & kComponentSmtp) manager.disableModule("smtp", ModuleType::inet);
    if (components & kComponentSmtps) manager.disableModule("smtps", ModuleType::inet);
    // With submission switched on in the panel, stopping the component
    // leaves it running.
    if ((components & kComponentSubmission) && !submissionWanted()) disableSubmission(manager);
    return reloadNeeded(manager);
}

}  // namespace tavro::mail::postfix

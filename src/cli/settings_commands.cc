/*
 * Implements the server-wide settings commands. Each handler parses argv into a CommandOptions and
 * reads back the option names that its declarer registered for the command table, so a name is
 * changed only in the opt namespace. It refuses bad input before any change, then calls the
 * operations layer, the main.cf manager or the Courier and SPF helpers. The add/remove pairs share
 * one worker that takes a bool. A store that rejects a value by throwing std::invalid_argument is
 * caught by checkedChange, which turns it into one error line and status 1.
 */
#include "cli/settings_commands.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/common_options.h"
#include "cli/domain_commands.h"
#include "cli/command_options.h"
#include "cli/options.h"
#include "companions/courier_config.h"
#include "companions/spf.h"
#include "operations/settings.h"
#include "postfix/main_cf.h"
#include "util/errors.h"
#include "util/idn.h"
#include "util/uerr.h"

namespace tavro::mail::postfix::boxwarden_commands {

namespace po = boost::program_options;

namespace {

// Options of this family, each declared once.
namespace opt {
inline constexpr SwitchDecl relayclient{"relayclient", "whether to enable mail relaying (disabled by default)"};
inline constexpr SwitchDecl smtpauth{"smtpauth", "whether to enable SMTP authorization (disabled by default)"};
inline constexpr SwitchDecl popauth{"popauth", "whether to enable POP3 before SMTP authorization (disabled by default)"};
// A bare name rather than an OptionDecl, because setMailParamsOptions declares it by hand as a
// short with a default value.
inline constexpr const char* poplockTime = "poplock-time";
inline constexpr const char* poplockTimeHelp = "POP3 authorization validity time";
// Passed on unchanged when the user gives no --poplock-time, so the parsed map always holds a
// value for it.
inline constexpr short poplockTimeDefault = -1;
inline constexpr SwitchDecl shortnames{"shortnames", "whether to enable short names (legacy, not supported)"};
inline constexpr OptionDecl<std::vector<std::string>> mapsZones{"maps-zones", "MAPS zones"};
inline constexpr OptionDecl<std::string> ipAddress{"ip-address", "IPv4 address"};
inline constexpr OptionDecl<IPMask> netmask{"netmask", "netmask"};
inline constexpr OptionDecl<long long> size{"size", "letter size"};
inline constexpr OptionDecl<ShortnameFormat> accountFormat{"account-format",
                                                           "Accounts format (currently only compound supported)"};
inline constexpr OptionDecl<std::string> spfBehavior{"spf-behavior", "SPF behavior"};
inline constexpr OptionDecl<std::string> spfRules{"spf-rules", "SPF rules"};
inline constexpr OptionDecl<std::string> spfGuess{"spf-guess", "SPF guess"};
inline constexpr OptionDecl<std::string> spfExp{"spf-exp", "SPF exp"};
}  // namespace opt

constexpr const char* kShortNamesNotSupported = "short account-format is not supported for Postfix";
// Spaces, tabs and commas, so "a.example, b.example" yields two zones.
constexpr const char* kZoneSeparators = " \t,";

// A value refused before anything changed: one line, status 1.
int refuse(const std::string& text) {
    uerr << "Error: " << text << std::endl;
    return 1;
}

// For a switch, being present means on. An option with a default value always counts as present,
// so poplock-time is read directly and never tested here.
bool has(const ProgramOptionsHelper& helper, const char* name) { return helper.vm.count(name) != 0; }

long long sizeParameter(const char* name) {
    // The main.cf value arrives as text; anything that is not a whole number makes lexical_cast
    // throw boost::bad_lexical_cast.
    return boost::lexical_cast<long long>(MainCfManager::getInstance().getStringValue(name, false));
}

}  // namespace

void whiteListOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(opt::ipAddress, Mandatory::Yes)(opt::netmask, Mandatory::Yes);
}

void setMailParamsOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(opt::relayclient)(opt::smtpauth)(opt::popauth)(
        opt::poplockTime, po::value<short>()->default_value(opt::poplockTimeDefault), opt::poplockTimeHelp)(
        opt::shortnames);
}

void setMapsProtectionOptions(ProgramOptionsHelper& helper) { helper.addOptions()(opt::mapsZones); }

void setMaxLetterSizeOptions(ProgramOptionsHelper& helper) { helper.addOptions()(opt::size, Mandatory::Yes); }

void setAccountsFormatOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(opt::accountFormat, Mandatory::Yes);
}

void updateSPFOptions(ProgramOptionsHelper& helper) {
    helper.addOptions()(opt::spfBehavior)(opt::spfRules)(opt::spfGuess)(opt::spfExp);
}

namespace {

int printSizeParameter(int argc, char** argv, const char* name) {
    // Built only to parse the command line; none of its values are read.
    const CommandOptions helper(argc, argv);
    std::cout << sizeParameter(name) << std::endl;
    return 0;
}

// Runs a settings change whose values the stores check first; a refused
// value changes nothing and ends the command with one line.
template <class Change>
bool checkedChange(Change change, int& status) {
    try {
        change();
        return true;
    } catch (const std::invalid_argument& e) {
        status = refuse(e.what());
        return false;
    }
}

int changeWhiteList(int argc, char** argv, bool add) {
    const CommandOptions helper(argc, argv);
    const std::string address = helper.vm[opt::ipAddress.name].as<std::string>();
    // Only the prefix length of the mask reaches the store.
    const unsigned bits = helper.vm[opt::netmask.name].as<IPMask>().bits;
    int status = 0;
    checkedChange([&] { status = operations::changeTrustedNetwork(add, address, bits); }, status);
    return status;
}

int changeBadMailFrom(int argc, char** argv, bool add) {
    const CommandOptions helper(argc, argv);
    // Stored in ASCII form, so an internationalised domain and its ASCII spelling give the same
    // entry.
    const std::string domain = idn::toAscii(helper.vm[options::domainName.name].as<std::string>());
    int status = 0;
    checkedChange([&] { status = operations::changeBlackDomain(add, domain); }, status);
    return status;
}

}  // namespace

int setMailParams(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    // Refused by throwing before any setting is read or changed.
    if (has(helper, opt::shortnames.name)) throw NotSupportedError(kShortNamesNotSupported);
    const bool relayclient = has(helper, opt::relayclient.name);
    const bool smtpauth = has(helper, opt::smtpauth.name);
    const bool popauth = has(helper, opt::popauth.name);
    // Safe to read without a presence test because of the declared default (-1).
    const short poplockTime = helper.vm[opt::poplockTime].as<short>();

    return operations::setMailParams(relayclient, smtpauth, popauth, poplockTime);
}

int setMapsProtection(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    std::vector<std::string> zones;
    // Without the option, an empty list goes to setRblZones.
    if (has(helper, opt::mapsZones.name)) {
        for (const std::string& value : helper.vm[opt::mapsZones.name].as<std::vector<std::string>>()) {
            std::vector<std::string> pieces;
            // Each occurrence may hold several zones. "zen.example, bl.example" given once and
            // "x.example" given again yield three zones.
            boost::algorithm::split(pieces, value, boost::algorithm::is_any_of(kZoneSeparators),
                                    boost::algorithm::token_compress_on);
            for (const std::string& piece : pieces)
                if (!piece.empty()) zones.push_back(piece);
        }
    }
    int status = 0;
    checkedChange([&] { status = operations::setRblZones(zones); }, status);
    return status;
}

int addWhiteList(int argc, char** argv) {
    return changeWhiteList(argc, argv, true);
}

int removeWhiteList(int argc, char** argv) {
    return changeWhiteList(argc, argv, false);
}

int addBadMailFrom(int argc, char** argv) {
    return changeBadMailFrom(argc, argv, true);
}

int removeBadMailFrom(int argc, char** argv) {
    return changeBadMailFrom(argc, argv, false);
}

int getMaxLetterSize(int argc, char** argv) { return printSizeParameter(argc, argv, kMessageSizeLimit); }

int getMailboxLimit(int argc, char** argv) { return printSizeParameter(argc, argv, kMailboxSizeLimit); }

int setMaxLetterSize(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    // Zero passes the check below; only a negative size is refused.
    long long size = helper.vm[opt::size.name].as<long long>();
    // With a negative limit smtpd defers every sender ("452 Insufficient
    // system storage"): one command would stop all mail.
    if (size < 0) return refuse("invalid letter size " + std::to_string(size));
    return operations::setMaxLetterSize(size);
}

int setAccountsFormat(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    // Only the Both format is refused; every other format goes on to the Courier setting.
    if (helper.vm[opt::accountFormat.name].as<ShortnameFormat>() == ShortnameFormat::Both)
        throw NotSupportedError(kShortNamesNotSupported);
    // Any nonzero result from the Courier helper becomes status 1.
    return set_courier_shortnames_params(0) == 0 ? 0 : 1;
}

int updateSPF(int argc, char** argv) {
    const CommandOptions helper(argc, argv);
    // The pointer refers to the string held in the parsed map, which outlives the update_spf call
    // below. An absent option yields nullptr.
    auto value = [&](const OptionDecl<std::string>& option) -> const char* {
        return has(helper, option.name) ? helper.vm[option.name].as<std::string>().c_str() : nullptr;
    };
    return update_spf(value(opt::spfBehavior), value(opt::spfRules), value(opt::spfGuess), value(opt::spfExp)) == 0
               ? 0
               : 1;
}

}  // namespace tavro::mail::postfix::boxwarden_commands

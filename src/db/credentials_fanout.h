// The credentials changes that follow the panel's facts: one change of the
// credentials database (db/mail_auth.h) applied to a domain and each of its
// aliases, or to a mail name and each of its mail aliases, as read from the
// panel database (db/panel_db.h). Plain functions: -1 failure after
// tavro_log (level 3), 0 when there was no list of aliases (or mail names)
// to process, 1 when there was. A half-done fan-out is not undone, except
// that the credentials changes of add_domain_auth_alias and
// rm_domain_auth_alias for the mail names are stored together or not at all.
#pragma once

typedef int (*DomainAuthAction)(const char* domain);
int domain_auth_action(const char* domain, DomainAuthAction action, const char* description);
// set_postbox_passwd of mailname at the domain and each of its aliases.
int set_passwd_for_domains(const char* mailname, const char* domain, const char* password, unsigned char flags);
// set_passwd_for_domains of mailname and of each of its mail aliases.
int set_mass_postbox_passwd(const char* mailname, const char* domain, const char* password, unsigned char flags);
// The credentials of mailname at the domain and at each of its aliases.
int remove_credentials_at_domains(const char* mailname, const char* domain);
// As remove_credentials_at_domains for mailname and for each of its mail aliases.
int remove_credentials_with_mail_aliases(const char* mailname, const char* domain);
// The credentials of every address of the domain cloned at the new alias.
int add_domain_auth_alias(const char* domain, const char* alias);
// The same over addresses already read: read is what get_domain_addresses
// returned for them (its failures are reported here as if read now).
struct DomainAddresses;
int add_domain_auth_alias(const char* domain, const char* alias, const DomainAddresses& addresses, int read);
// The alias's credentials removed; 0 when done (also when the alias belongs
// to no domain).
int rm_domain_auth_alias(const char* alias);

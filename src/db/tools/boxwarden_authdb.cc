// boxwarden-authdb [PATH]: replaces the mail authentication database (by
// default the one Postfix's services read) with an empty one made from its
// schema. For installing a mail server and for the demo; no command of
// boxwarden reaches it.
#include <cstdio>

#include "db/mail_auth.h"
#include "db/mail_auth_path.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: boxwarden-authdb [PATH]\n");
        return 1;
    }
    if (argc == 2)
        mailAuthDBSetPath(argv[1]);
    else
        mailAuthDBSelectStyle(1);
    return mailAuthRecreateDB() == 0 ? 0 : 1;
}

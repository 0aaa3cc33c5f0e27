/*
 * Holds one process-wide path to the mail authentication database, switched by setter or numbered
 * style; never touches the file.
 */
#include "db/mail_auth_path.h"

const char* mailAuthDB = kMailAuthDBPanelPath;

void mailAuthDBSetPath(const char* path) { mailAuthDB = path; }

void mailAuthDBSelectStyle(int style) {
    switch (style) {
        case 0: mailAuthDB = kMailAuthDBPanelPath; break;
        case 1: mailAuthDB = kMailAuthDBPostfixPath; break;
        default: break;  // unknown styles keep the current path
    }
}

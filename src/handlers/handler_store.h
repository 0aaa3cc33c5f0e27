// The mail handler store: the tree under /opt/kvo/handlers that the handler
// runner reads (one info directory per handler, one empty entry file per
// enabled handler in its hook). Plain functions; each logs through tavro_log
// (level 3 unless noted) and returns 0 on success, -1 on failure (or null).
// Changes hold the store's lock and first finish or undo what a run killed
// part-way left, so that the same change run again completes it.
#pragma once

// Fixed paths of the tree and its refresh program.
#define HANDLERS_ROOT_DIR "/opt/kvo/handlers"
#define HANDLERS_INFO_DIR HANDLERS_ROOT_DIR "/info"
#define HANDLERS_TMPFS_PROGRAM "/usr/lib/tavro-9.0/handlers-tmpfs"

// Handler types: the code is the position of the type name in the table
// "sender", "recipient", "sender-domain", "recipient-domain", "global".
enum HandlerTypeCode {
    HANDLER_TYPE_SENDER = 0,
    HANDLER_TYPE_RECIPIENT = 1,
    HANDLER_TYPE_SENDER_DOMAIN = 2,
    HANDLER_TYPE_RECIPIENT_DOMAIN = 3,
    HANDLER_TYPE_GLOBAL = 4,
    HANDLER_TYPE_INVALID = 65535,
};

// Actions of control_handler_queue and the mass operations.
enum HandlerAction {
    HANDLER_ACTION_REMOVE = 1,   // detach, delete the info directory
    HANDLER_ACTION_ENABLE = 2,   // create the entry file in the hook
    HANDLER_ACTION_DISABLE = 3,  // delete the entry file
    HANDLER_ACTION_CHECK = 4,    // 1 if enabled, else 0; changes nothing
    HANDLER_ACTION_COPY = 5,     // register an enabled clone for the new key
    HANDLER_ACTION_MOVE = 6,     // copy, then remove the original
};

// Parameter files are read back as their first line, trimmed, at most this
// many characters.
#define HANDLER_PARAM_MAX 310

extern "C" {

// Registers a handler named "<priority>-<template>-XXXXXX" with its
// parameter files and executable link, then applies action (enable or
// disable) to it. key is unused (may be null) for the global type. The
// handler appears under its name only once written whole; a priority
// starting with "." is refused (such names are the store's own).
int mail_handler_add(const char* tmpl, const char* typeName, const char* key, const char* executable,
                     const char* context, const char* hook, const char* priority, int action);
// Re-registers the handler found by (tmpl, typeName, key, hook) with the
// given values; a null or empty executable, context or priority keeps the
// stored one. It keeps its enabled state and gets a new random part; the
// old one goes only once the new one is written whole.
int mail_handler_update(const char* tmpl, const char* typeName, const char* key, const char* executable,
                        const char* context, const char* hook, const char* priority);
// Detaches and deletes a handler (action remove).
int mail_handler_remove(const char* handlerName);

// Applies one action to a handler; newKey is used by copy and move only.
// Returns 0 or -1; the check action returns 1 (enabled) or 0.
int control_handler_queue(const char* handlerName, const char* newKey, int action);
// Applies action to every handler whose template equals tmpl exactly, or to
// every handler for "all". Goes on past failures; -1 if any.
int mass_control_handler_queue(const char* tmpl, int action);
// Applies action to every handler keyed to name (a mail name or a domain;
// for a domain also to those keyed to a mail name in it), re-keyed to newKey
// (for a mail name of the domain: "<local part>@<newKey>"); newKey may be
// null. Goes on past failures; -1 if any.
int mass_control_handler_by_mailname(const char* name, const char* newKey, int action);

// A malloc'd copy of the name of the first handler with this template, type,
// key (ignoring case; unused for global) and hook, or null (none or error).
char* get_handler_name(const char* tmpl, const char* typeName, const char* key, const char* hook);
// A malloc'd copy of a handler's parameter file (first line, trimmed), or null.
char* get_handler_parameter(const char* handlerName, const char* parameter);
// The HandlerTypeCode of a type name (any case); HANDLER_TYPE_INVALID for
// null, empty or unknown.
int get_handler_type(const char* typeName);
// The priority (before the first "-") and template (between the first and
// the last "-") of a handler name, malloc'd, or null for a malformed name.
char* get_priority_from_name(const char* handlerName);
char* get_template_from_name(const char* handlerName);

// Runs HANDLERS_TMPFS_PROGRAM "refresh" when it is an owner-executable
// regular file; 0 when absent or successful, -1 when the run failed.
int tmpfs_handlers_refresh(void);

// 1 when text may stand as one path component of the tree (handler name,
// template, priority, type name, key, hook): not empty, not "." or "..",
// no "/", no white space or control character, at most NAME_MAX bytes; else 0.
int handler_name_component_is_safe(const char* text);
// 0 when text is safe as above; else -1 after logging one line naming what
// ("hook name", "handler type name", ...) and the refused value.
int handler_check_component(const char* what, const char* text);
// 0 when a context can be stored as one line (no control character; null
// and empty are fine); else -1 after logging one line.
int handler_check_context(const char* context);

}  // extern "C"

// The owner of a MySQL result set, freed on every way out; for the db layer
// only, which alone includes the client library's header.
#pragma once

#include <mysql.h>

#include "util/raii.h"

using MysqlResult = tavro::COwner<MYSQL_RES, mysql_free_result>;

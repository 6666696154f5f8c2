// The table of known MongoDB commands, keyed by lowercase name.
#include <string>
#include <unordered_map>

#include "mongo/walk.h"

namespace qz::mongo {

namespace {

using Table = std::unordered_map<std::string_view, MongoMethodDesc>;

// Commands that work on a collection named by their first field.
constexpr std::string_view kCollectionCommands[] = {
    "aggregate", "count", "distinct", "mapreduce", "geonear", "geosearch", "parallelcollectionscan",
    "plancachelistfilters", "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes",
    "plancachelistplans", "plancacheclear", "cleanuporphaned", "mergechunks", "shardcollection", "split",
    "movechunk", "renamecollection", "drop", "create", "clonecollection", "clonecollectionascapped",
    "converttocapped", "createindexes", "listindexes", "dropindexes", "deleteindexes", "compact", "collmod",
    "reindex", "touch", "collstats", "datasize", "indexstats",
};

// Known commands without a collection.
constexpr std::string_view kPlainCommands[] = {
    "group", "geowalk", "eval", "getlasterror", "getpreverror", "reseterror", "logout", "copydbgetnonce",
    "getnonce", "authschemaupgrade", "saslcontinue", "copydbsaslstart", "createuser", "updateuser", "dropuser",
    "dropallusersfromdatabase", "grantrolestouser", "revokerolesfromuser", "usersinfo", "createrole",
    "updaterole", "droprole", "dropallrolesfromdatabase", "grantprivilegestorole", "revokeprivilegesfromrole",
    "grantrolestorole", "revokerolesfromrole", "rolesinfo", "invalidateusercache", "replsetfreeze",
    "replsetinitiate", "replsetmaintenance", "replsetreconfig", "replsetstepdown", "replsetsyncfrom", "resync",
    "applyops", "ismaster", "replsetgetconfig", "flushrouterconfig", "addshard", "balancerstart",
    "balancerstatus", "balancerstop", "checkshardingindex", "enablesharding", "listshards", "removeshard",
    "getshardmap", "getshardversion", "setshardversion", "shardingstate", "unsetsharding", "splitchunk",
    "splitvector", "mediankey", "moveprimary", "isdbgrid", "addshardtozone", "removeshardfromzone",
    "updatezonekeyrange", "copydb", "dropdatabase", "listcollections", "clone", "filemd5", "fsync", "clean",
    "connpoolsync", "connectionstatus", "setparameter", "getparameter", "repairdatabase", "repaircursor",
    "shutdown", "logrotate", "killop", "setfeaturecompatibilityversion", "explain", "listdatabases", "dbhash",
    "driveroidtest", "listcommands", "availablequeryoptions", "buildinfo", "connpoolstats",
    "shardconnpoolstats", "dbstats", "cursorinfo", "diaglogging", "getcmdlineopts", "netstat", "ping",
    "profile", "validate", "top", "whatsmyuri", "getlog", "hostinfo", "serverstatus", "features", "isself",
    "currentop", "getfreemonitoringstatus", "handshake", "recvchunkabort", "recvchunkcommit", "recvchunkstart",
    "recvchunkstatus", "replsetfresh", "mapreduce.shardedfinish", "transfermods", "replsetheartbeat",
    "replsetgetrbid", "migrateclone", "replsetelect", "writebacksqueued", "writebacklisten",
    "configsvrbalancerstatus", "testdistlockwithskew", "testdistlockwithsynccluster", "captrunc",
    "emptycapped", "godinsert", "hashbsonelement", "journallatencytest", "sleep", "replsettest", "forceerror",
    "skewclockcommand", "configurefailpoint", "logapplicationmessage", "replsetupdateposition",
    "appendoplognote", "dotxn", "refreshlogicalsessioncachenow", "committransaction", "aborttransaction",
    "preparetransaction", "clearlog", "endsessions",
};

// Descriptors with special handling are entered first and the two plain lists last. Each entry is
// assigned whole through operator[], so a later entry for the same name replaces the earlier one
// without notice. The keys are views into string literals, which live as long as the program, so
// the table owns no text.
Table build() {
  Table t;
  // Gives a descriptor with HasCollection set. Without an argument TroublesomeField is an empty
  // view.
  auto coll = [](std::string_view troublesome = {}) {
    MongoMethodDesc d;
    d.HasCollection = true;
    d.TroublesomeField = troublesome;
    return d;
  };
  MongoMethodDesc find = coll();
  find.ItsAfind = true;
  t["find"] = find;
  // The field is "update" here and "updates" for the update command below: the names differ by one
  // letter and are not interchangeable.
  MongoMethodDesc fam = coll("update");
  fam.ItsAfind = true;
  t["findandmodify"] = fam;
  t["insert"] = coll("documents");
  t["update"] = coll("updates");
  t["delete"] = coll("deletes");
  MongoMethodDesc getMore = coll();
  // getmore and killcursors keep HasCollection but each adds an extractor function of its own, one
  // for the collection and one for the arguments.
  getMore.CollExtractor = CollExtractor_getMore;
  t["getmore"] = getMore;
  MongoMethodDesc kill = coll();
  kill.ArgsExtractor = ArgsExtractor_killCursors;
  t["killcursors"] = kill;
  // operator[] creates the entry with the default descriptor and one member is then set in place,
  // so these commands do not get HasCollection from coll().
  t["authenticate"].ArgsExtractor = ArgsExtractor_authenticate;
  t["saslstart"].ArgsExtractor = ArgsExtractor_saslstart;
  t["replsetgetstatus"].IgnoreWarnings = true;
  // These loops overwrite. A name configured above must stay out of both lists, or it would lose
  // its extractor or flags; a name in both lists would end up as a plain command.
  for (auto name : kCollectionCommands) t[name] = coll();
  for (auto name : kPlainCommands) t[name] = MongoMethodDesc{};
  return t;
}

const Table& table() {
  // Built on first use, and the language makes that initialisation happen once even when several
  // threads arrive together. Nothing changes the table afterwards, so lookups need no lock.
  static const Table t = build();
  return t;
}

}  // namespace

// The comparison is exact, so the caller must lowercase first: "ismaster" is found, "isMaster" is
// not. The pointer stays valid for the rest of the run, because the table is never changed.
const MongoMethodDesc* LookupCommand(std::string_view lowerName) {
  const Table& t = table();
  auto it = t.find(lowerName);
  // Null means an unknown name. A known command without special handling, such as "ping", still
  // gives a descriptor, with default members.
  return it == t.end() ? nullptr : &it->second;
}

// Counts distinct names, since a repeated name shares one entry. The first call may build the
// table.
std::size_t CommandTableSize() { return table().size(); }

}  // namespace qz::mongo

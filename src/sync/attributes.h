#pragma once

#include <QString>

class SyncAction;
class SyncSetting;
class SynchronizedFile;

// The change rules of a path that is a file in all three records (last-synced, local, remote):
// sizes, modification times (whole seconds) and, where needed, checksums decide whether nothing
// happened, only the stored state changes, the local change is uploaded, the remote change is
// downloaded, both changed (conflict copy, then download) or nothing can be decided. Every
// outcome is set through SyncAction::setAction with a reason code (Z, N, U, D, B, Hf).
// Stateless; the local file is read only when both sizes are unchanged or both changed and the
// remote checksum is known.
namespace Attributes {

// The entry: runs the four stages and falls back to the conflict rule Z9.
void checkAttributes(SynchronizedFile& file, SyncAction& action, const SyncSetting& setting);

bool checkMtimeValuesAvailable(const SynchronizedFile& file, SyncAction& action);
bool checkNoChanges(const SynchronizedFile& file, SyncAction& action);
bool checkSimple(const SynchronizedFile& file, SyncAction& action);
bool checkBoth(SynchronizedFile& file, SyncAction& action, const SyncSetting& setting);
QString buildAttributeConflictDescription(const SynchronizedFile& file);

bool locMtimeUnchanged(const SynchronizedFile& file);
bool locMtimeUpdated(const SynchronizedFile& file);
bool locMtimeBackdated(const SynchronizedFile& file);
bool remMtimeUnchanged(const SynchronizedFile& file);
bool remMtimeUpdated(const SynchronizedFile& file);
bool remMtimeBackdated(const SynchronizedFile& file);
bool locCksumUnchanged(const SynchronizedFile& file);
bool remCksumUnchanged(const SynchronizedFile& file);
bool locSizeUnchanged(const SynchronizedFile& file);
bool remSizeUnchanged(const SynchronizedFile& file);
bool noneChanged(const SynchronizedFile& file);
bool localChangeUpdate(const SynchronizedFile& file);
bool localChangeBackdate(const SynchronizedFile& file);
bool localChangeNoTime(const SynchronizedFile& file);
bool remoteChangeUpdate(const SynchronizedFile& file);
bool remoteChangeBackdate(const SynchronizedFile& file);
bool remoteChangeNoTime(const SynchronizedFile& file);
bool bothChanged(const SynchronizedFile& file);
bool bothUnchanged(const SynchronizedFile& file);
// The modification times alone, sizes aside (no rule of the decision uses them).
bool onlyLocalMtimeUpdate(const SynchronizedFile& file);
bool onlyRemoteMtimeUpdate(const SynchronizedFile& file);
bool bothMtimeUpdated(const SynchronizedFile& file);
bool localMtimeUpdateRemoteMtimeBackdate(const SynchronizedFile& file);
bool localMtimeBackdateRemoteMtimeUpdate(const SynchronizedFile& file);
bool bothMtimeBackdated(const SynchronizedFile& file);

} // namespace Attributes

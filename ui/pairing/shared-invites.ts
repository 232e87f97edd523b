// Invite keys whose link has been copied to the clipboard during this run of
// the interface. Kept in memory only; it outlives screens and relocks.

export const sharedInvites: Set<string> = new Set();

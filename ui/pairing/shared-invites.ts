// Invite keys whose link has been copied to the clipboard during this run of
// the interface. Kept in memory only; it outlives screens and relocks.

export const sharedInvites: Set<string> = new Set();

/**
 * Copies an invite's link; on success its key joins `sharedInvites`.
 * Answers whether the copy succeeded.
 */
export async function copyInviteLink(
  write: (text: string) => Promise<void>,
  invite: { readonly pub: string; readonly link: string },
): Promise<boolean> {
  try {
    await write(invite.link);
  } catch {
    return false;
  }
  sharedInvites.add(invite.pub);
  return true;
}

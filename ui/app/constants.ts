// Fixed values of the application that the screens use.

export const MAX_CONTACTS = 50;
export const MAX_GROUPS = 20;
export const MAX_GROUP_MEMBERS = 8;
export const CONTACTS_FULL = `You have ${MAX_CONTACTS} contacts, the most Orvanel allows. Remove one to add someone new.`;

export const TTL_CHOICES: readonly number[] = Object.freeze([0, 30000, 300000, 3600000, 86400000]);

export const INVITE_PREFIX = 'orvanel:1:';
export const INVITE_LIFETIME_MS = 600000;
export const INVITE_LIFETIMES_MS: readonly number[] = Object.freeze([600000, 3600000, 86400000]);

export const PIN_MIN = 4;
export const PIN_MAX = 8;
export const PIN_DEFAULT_LENGTH = 4;
export const FREE_TRIES = 5;
export const RELOCK_AFTER_MS = 60000;

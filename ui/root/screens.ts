// The screens the navigator moves between, and the props the root passes to
// each screen it does not draw itself.

import type { ComponentType } from 'preact';
import type { Palette } from '../kit';
import type { MessageView, Safety } from '../app/types';

export type VerifyOutcome = 'pending' | 'paired' | 'expired';

export interface VerifyRecord {
  readonly name: 'verify';
  readonly role: 'host' | 'guest';
  readonly safety: Safety;
  readonly invitePub?: string;
  readonly expiresAt: number;
  readonly outcome: VerifyOutcome;
  readonly remote: boolean;
  readonly contactId?: string;
}

export type Screen =
  | { readonly name: 'home' }
  | { readonly name: 'invite' }
  | { readonly name: 'scan' }
  | VerifyRecord
  | { readonly name: 'settings' }
  | { readonly name: 'chat'; readonly id: string }
  | { readonly name: 'new-group' }
  | { readonly name: 'group'; readonly id: string };

export const HOME: Screen = Object.freeze({ name: 'home' });

export interface Overlay {
  readonly contactId: string;
  readonly msgId: string;
}

// Screens drawn by other parts of the interface, handed to the app root.
export interface ChatProps {
  theme: Palette;
  contactId: string;
  onBack: () => void;
}
export interface GroupChatProps {
  theme: Palette;
  groupId: string;
  onBack: () => void;
}
export interface NewGroupProps {
  theme: Palette;
  onCancel: () => void;
  onCreated: (groupId: string) => void;
}
export interface SettingsProps {
  theme: Palette;
  onBack: () => void;
}
export interface AlertOverlayProps {
  msg: MessageView;
  from: string;
  now: number;
  onOpenChat: () => void;
  onClose: () => void;
}

export interface ScreenSet {
  Chat?: ComponentType<ChatProps>;
  GroupChat?: ComponentType<GroupChatProps>;
  NewGroup?: ComponentType<NewGroupProps>;
  Settings?: ComponentType<SettingsProps>;
  AlertOverlay?: ComponentType<AlertOverlayProps>;
}

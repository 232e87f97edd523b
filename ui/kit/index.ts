// The interface kit: palettes and colour mode, glyphs, the mark and avatars,
// the shared controls, sounds, interface preferences and the link opener.

export * from './theme';
export * from './media';
export * from './icons';
export * from './avatar';
export * from './controls';
export { colorModeLabel, MODE_GLYPHS, px, type ToastTone } from './styles';
export * from './toast-timing';
export * from './motion';
export * from './settings';
export * from './sounds';
export * from './prefs';
export * from './links';

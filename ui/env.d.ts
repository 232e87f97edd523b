// Files the interface imports as URLs: esbuild copies them into the build
// under a content-hashed name and the import yields that name.
declare module "*.png" {
  const url: string;
  export default url;
}
declare module "*.svg" {
  const url: string;
  export default url;
}
declare module "*.woff2" {
  const url: string;
  export default url;
}

/** Closes the settings: product, version, the update check by hand and the links out. */
export function About({ product }: { product: string }) {
  return <div data-product={product} />;
}

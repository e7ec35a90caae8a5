// The records the console reads, as the server answers them.
export interface Choice {
  value: string;
  label: string;
}
export interface SettingSpec {
  key: string;
  label: string;
  kind: string;
  help?: string;
  choices?: Choice[];
  default?: string;
  requires_reasoning?: boolean;
}
export interface VendorKind {
  key: string;
  name: string;
  requires_base_url: boolean;
}
export interface Vendor {
  id: number;
  vendor_key: string;
  name: string;
  base_url?: string;
  has_credentials: boolean;
  status: string;
  settings?: SettingSpec[];
}
export interface Model {
  id: number;
  vendor_id: number;
  machine?: string;
  model_key: string;
  type: string;
  context_window: number;
  description: string;
  input_price_per_1m: number;
  output_price_per_1m: number;
  status: string;
  settings?: Record<string, string>;
}
export type { Setup } from '../../shared/api';

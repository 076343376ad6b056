(function(){var el=__FIND__(__SEL__);if(!el)return {ok:false,err:'notfound'};
if(el.tagName!=='INPUT'||String(el.type).toLowerCase()!=='file')return {ok:false,err:'notfile',tag:el.tagName.toLowerCase()};
var metas=JSON.parse(__METAS__);if(metas.length>1&&!el.multiple)return {ok:false,err:'single'};
var dt=new DataTransfer();
try{metas.forEach(function(m){var bin=atob(m.b64);var arr=new Uint8Array(bin.length);for(var i=0;i<bin.length;i++)arr[i]=bin.charCodeAt(i);
dt.items.add(new File([arr],m.name,{type:m.type}));});}catch(e){return {ok:false,err:'File construct failed'};}
try{el.files=dt.files;}catch(e){return {ok:false,err:'files not settable: '+String(e)};}
el.dispatchEvent(new Event('input',{bubbles:true}));el.dispatchEvent(new Event('change',{bubbles:true}));
var names=[];for(var k=0;k<el.files.length;k++)names.push(el.files[k].name);
return {ok:true,files:names};})()
